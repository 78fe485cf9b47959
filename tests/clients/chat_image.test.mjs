// The unmodified openai client sending images to a server started with a
// vision projector (TORVEX_IMAGE_URL): a data-URL image part, its prompt
// tokens against the same request without the image, and a bad data URL.
// TORVEX_IMAGE_DATA_URL is a small PNG; TORVEX_IMAGE_ROWS the rows the
// projector makes of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

// The answers are checked, not their speed: a sanitizer build on a loaded
// machine may take minutes for one.
const client = new OpenAI({ baseURL: `${process.env.TORVEX_IMAGE_URL}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });
const picture = process.env.TORVEX_IMAGE_DATA_URL;
const rows = Number(process.env.TORVEX_IMAGE_ROWS);

// The user's content is the image alone (empty without it), so that the two
// prompts differ by the image's tokens only.
const asking = (image) => ({
  model: 'tiny',
  temperature: 0,
  max_tokens: 6,
  messages: [
    { role: 'system', content: 'What is in the picture?' },
    { role: 'user', content: image ? [image] : [] },
  ],
});

test('an image part is read: the prompt grows by its rows and the two bracket tokens', async () => {
  const seen = await client.chat.completions.create(asking({ type: 'image_url', image_url: { url: picture } }));
  assert.equal(seen.object, 'chat.completion');
  assert.equal(typeof seen.choices[0].message.content, 'string');
  assert.ok(['stop', 'length'].includes(seen.choices[0].finish_reason));
  const plain = await client.chat.completions.create(asking(null));
  assert.equal(seen.usage.prompt_tokens, plain.usage.prompt_tokens + rows + 2);

  // Streamed, the same image gives the same text.
  let joined = '';
  const stream = await client.chat.completions.create({
    ...asking({ type: 'image_url', image_url: { url: picture } }),
    stream: true,
    stream_options: { include_usage: true },
  });
  let usage;
  for await (const chunk of stream) {
    joined += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(joined, seen.choices[0].message.content);
  assert.equal(usage.prompt_tokens, seen.usage.prompt_tokens);
});

test('a bad data URL is a 400 naming the problem', async () => {
  const broken = picture.slice(0, picture.indexOf(',') + 1) + '!!!!';
  await assert.rejects(
    client.chat.completions.create(asking({ type: 'image_url', image_url: { url: broken } })),
    (e) => {
      assert.equal(e.status, 400);
      assert.equal(e.error?.type, 'invalid_request_error');
      assert.match(e.message, /base64/);
      return true;
    },
  );
});
