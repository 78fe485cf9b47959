// The unmodified openai client against the running server (TORVEX_URL).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const base = process.env.TORVEX_URL;
// The answers are checked, not their speed: a sanitizer build on a loaded
// machine may take minutes for one.
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });
const messages = [{ role: 'user', content: 'Hello there' }];
const settled = { model: 'tiny', messages, temperature: 0, max_tokens: 8, chat_template_kwargs: { enable_thinking: false } };

test('create and stream give the same text', async () => {
  const whole = await client.chat.completions.create(settled);
  assert.equal(whole.object, 'chat.completion');
  assert.match(whole.id, /^chatcmpl-\d+$/);
  const choice = whole.choices[0];
  assert.equal(typeof choice.message.content, 'string');
  assert.ok(['stop', 'length'].includes(choice.finish_reason));
  assert.equal(whole.usage.total_tokens, whole.usage.prompt_tokens + whole.usage.completion_tokens);

  let joined = '';
  let last;
  const stream = await client.chat.completions.create({ ...settled, stream: true });
  for await (const chunk of stream) {
    joined += chunk.choices[0]?.delta?.content ?? '';
    last = chunk;
  }
  assert.equal(joined, choice.message.content);
  assert.equal(last.choices[0].finish_reason, choice.finish_reason);
  assert.equal(last.usage.completion_tokens, whole.usage.completion_tokens);
});

test('tools and tool_choice: the assembled stream equals the whole answer', async () => {
  const tools = [{
    type: 'function',
    function: { name: 'get_weather', description: 'the weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
  }];
  for (const tool_choice of ['auto', 'required', { type: 'function', function: { name: 'get_weather' } }]) {
    const body = { ...settled, tools, tool_choice };
    const whole = await client.chat.completions.create(body);
    const assembled = await client.chat.completions.stream(body).finalChatCompletion();
    assert.equal(assembled.choices[0].message.content ?? '', whole.choices[0].message.content ?? '');
    assert.deepEqual(assembled.choices[0].message.tool_calls ?? [], whole.choices[0].message.tool_calls ?? []);
    assert.equal(assembled.choices[0].finish_reason, whole.choices[0].finish_reason);
  }
});

test('json_schema constrains the reply to an object', async () => {
  const r = await client.chat.completions.create({
    ...settled,
    max_tokens: 48,
    response_format: {
      type: 'json_schema',
      json_schema: { name: 'n', schema: { type: 'object', properties: { n: { type: 'integer' } }, required: ['n'] } },
    },
  });
  const text = r.choices[0].message.content;
  assert.ok(text.startsWith('{'), text);
  if (r.choices[0].finish_reason === 'stop') assert.equal(typeof JSON.parse(text).n, 'number');
});

test('a bad request is a 400 with the message', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'tiny', messages: [{ role: 'robot', content: 'x' }] }),
    (e) => e instanceof OpenAI.BadRequestError && e.status === 400 && /unknown role "robot"/.test(e.message),
  );
  await assert.rejects(
    client.chat.completions.create({ ...settled, n: 2 }),
    (e) => e.status === 400 && /only n = 1 is supported/.test(e.message),
  );
});
