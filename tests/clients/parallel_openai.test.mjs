// The unmodified openai client against a server with several slots
// (TORVEX_URL): eight greedy streams at once, each equal to the same request
// sent alone, and streams that leave early.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const base = process.env.TORVEX_URL;
// The answers are checked, not their speed: a sanitizer build on a loaded
// machine may take minutes for one.
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });
const questions = ['Hello there', 'The river town woke', 'Count the stars', 'A cold morning', 'Tell me more',
  'Why is the sky blue', 'Name three birds', 'Good night'];
const body = (content, max_tokens = 12) => ({
  model: 'tiny', messages: [{ role: 'user', content }], temperature: 0, max_tokens,
  chat_template_kwargs: { enable_thinking: false },
});

async function streamed(content) {
  const stream = await client.chat.completions.create({ ...body(content), stream: true });
  let text = '';
  let finish = null;
  let first = null;
  let last = null;
  for await (const chunk of stream) {
    const piece = chunk.choices[0]?.delta?.content ?? '';
    if (piece) {
      const now = process.hrtime.bigint();
      first ??= now;
      last = now;
    }
    text += piece;
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  return { text, finish, first, last };
}

test('eight streams at once: each ends with its finish reason and equals the request alone', async () => {
  const together = await Promise.all(questions.map(streamed));
  for (const r of together) {
    assert.ok(['stop', 'length'].includes(r.finish), `${r.finish}: ${r.text}`);
  }
  // At least two streams were being answered at the same time.
  const overlapping = together.some((a, i) => together.some((b, j) =>
    i !== j && a.first !== null && b.first !== null && a.first < b.last && b.first < a.last));
  assert.ok(overlapping, 'no two streams overlapped');
  for (let i = 0; i < questions.length; i++) {
    const alone = await client.chat.completions.create(body(questions[i]));
    assert.equal(together[i].text, alone.choices[0].message.content, questions[i]);
    assert.equal(together[i].finish, alone.choices[0].finish_reason, questions[i]);
  }
});

test('streams that leave after their first piece give their slots back', async () => {
  const leaving = questions.slice(0, 4).map(async (content) => {
    const controller = new AbortController();
    const stream = await client.chat.completions.create({ ...body(content, 4000), stream: true },
      { signal: controller.signal });
    try {
      for await (const chunk of stream) {
        if (chunk.choices[0]?.delta?.content) break;
      }
    } finally {
      controller.abort();
    }
  });
  await Promise.allSettled(leaving);
  // Every slot was taken by a stream that left; the next request is served.
  const next = await client.chat.completions.create(body('After they left'));
  assert.ok(['stop', 'length'].includes(next.choices[0].finish_reason));
});
