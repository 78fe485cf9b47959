// The unmodified openai client against a server running a family engine's
// model (TORVEX_URL; TORVEX_FAMILY names the family, TORVEX_WANT_FILE holds
// the greedy answer's text the test computed; TORVEX_FAMILY_TOOLS=1 for a
// family that reads tool calls, whose requests with tools are answered).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import OpenAI from 'openai';

const base = process.env.TORVEX_URL;
const family = process.env.TORVEX_FAMILY;
const want = readFileSync(process.env.TORVEX_WANT_FILE, 'utf8');
// The answers are checked, not their speed: a sanitizer build on a loaded
// machine may take minutes for one.
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });
const settled = {
  model: family,
  messages: [{ role: 'user', content: 'Hello there' }],
  temperature: 0,
  max_tokens: 6,
  chat_template_kwargs: { enable_thinking: false },
};

test('create and stream give the greedy answer', async () => {
  const whole = await client.chat.completions.create(settled);
  assert.equal(whole.object, 'chat.completion');
  const choice = whole.choices[0];
  assert.equal(choice.message.content, want);
  assert.ok(['stop', 'length'].includes(choice.finish_reason));
  assert.equal(whole.usage.total_tokens, whole.usage.prompt_tokens + whole.usage.completion_tokens);

  let joined = '';
  let last;
  const stream = await client.chat.completions.create({ ...settled, stream: true });
  for await (const chunk of stream) {
    joined += chunk.choices[0]?.delta?.content ?? '';
    last = chunk;
  }
  assert.equal(joined, want);
  assert.equal(last.choices[0].finish_reason, choice.finish_reason);
});

// A family that reads tool calls answers a request with tools (a tiny
// model calls none: a plain answer).
const toolsRead = process.env.TORVEX_FAMILY_TOOLS === '1';

test('tools are refused', { skip: toolsRead }, async () => {
  const tools = [{ type: 'function', function: { name: 'f', parameters: { type: 'object', properties: {} } } }];
  await assert.rejects(client.chat.completions.create({ ...settled, tools }), (e) => {
    assert.equal(e.status, 400);
    assert.match(e.message, new RegExp(`tools are not supported for ${family}`));
    return true;
  });
});

test('tools are taken', { skip: !toolsRead }, async () => {
  const tools = [{ type: 'function', function: { name: 'f', parameters: { type: 'object', properties: {} } } }];
  const whole = await client.chat.completions.create({ ...settled, tools });
  assert.equal(whole.object, 'chat.completion');
  assert.ok(['stop', 'length', 'tool_calls'].includes(whole.choices[0].finish_reason));
});
