// The unmodified @anthropic-ai/sdk client against the running server
// (TORVEX_URL), and against a server with a key (TORVEX_KEYED_URL,
// TORVEX_KEY).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

const base = process.env.TORVEX_URL;
// The answers are checked, not their speed: a sanitizer build on a loaded
// machine may take minutes for one.
const client = new Anthropic({ baseURL: base, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });
const body = {
  model: 'tiny',
  max_tokens: 8,
  temperature: 0,
  system: 'Be brief.',
  thinking: { type: 'disabled' },
  messages: [{ role: 'user', content: 'Hello there' }],
};

function text(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

test('create and stream().finalMessage() agree', async () => {
  const whole = await client.messages.create(body);
  assert.equal(whole.type, 'message');
  assert.equal(whole.role, 'assistant');
  assert.match(whole.id, /^msg_\d+$/);
  assert.ok(['end_turn', 'max_tokens'].includes(whole.stop_reason));
  assert.ok(whole.usage.input_tokens > 0);
  const streamed = await client.messages.stream(body).finalMessage();
  assert.equal(text(streamed), text(whole));
  assert.equal(streamed.stop_reason, whole.stop_reason);
  assert.equal(streamed.usage.output_tokens, whole.usage.output_tokens);
});

test('countTokens equals the chat body prompt_tokens', async () => {
  const counted = await client.messages.countTokens({ model: 'tiny', system: body.system, messages: body.messages });
  const chat = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      messages: [{ role: 'system', content: body.system }, ...body.messages],
      max_tokens: 1,
    }),
  }).then((r) => r.json());
  assert.equal(counted.input_tokens, chat.usage.prompt_tokens);
});

test('x-api-key on a keyed server', async () => {
  const keyed = new Anthropic({ baseURL: process.env.TORVEX_KEYED_URL, apiKey: process.env.TORVEX_KEY, maxRetries: 0 });
  const r = await keyed.messages.create(body);
  assert.equal(r.type, 'message');
  const wrong = new Anthropic({ baseURL: process.env.TORVEX_KEYED_URL, apiKey: 'wrong-key-0123456789', maxRetries: 0 });
  await assert.rejects(wrong.messages.create(body), (e) => e.status === 401);
});

test('a bad request is a 400', async () => {
  await assert.rejects(
    client.messages.create({ ...body, messages: [{ role: 'user', content: 5 }] }),
    (e) => e instanceof Anthropic.BadRequestError && /bad content/.test(e.message),
  );
});
