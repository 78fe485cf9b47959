"""Bounded property-based run against a running server: generated bodies,
chat-shaped and arbitrary, posted to the chat and token routes must get a
2xx or 4xx answer with a JSON body, never a 5xx or a dropped connection.

Usage: chat_bodies.py http://127.0.0.1:PORT
"""
import json
import sys
import urllib.error
import urllib.request

from hypothesis import HealthCheck, given, settings, strategies as st

BASE = sys.argv[1]
ROUTES = ["/v1/chat/completions", "/v1/messages", "/v1/messages/count_tokens", "/tokenize"]

scalars = st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats(allow_nan=False) | st.text(max_size=12)
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
                      max_leaves=12)
roles = st.sampled_from(["system", "user", "assistant", "tool", "developer", "robot", ""]) | st.text(max_size=5)
parts = st.fixed_dictionaries({"type": st.sampled_from(["text", "image_url", "image", "tool_use", "tool_result", "thinking"])},
                              optional={"text": values, "image_url": values, "source": values, "input": values,
                                        "content": values, "name": values, "id": values})
contents = st.text(max_size=20) | st.lists(parts, max_size=3) | values
messages = st.lists(st.fixed_dictionaries({"role": roles}, optional={"content": contents, "tool_calls": values,
                                                                     "reasoning_content": values}), max_size=3)
members = {key: values for key in ["tools", "tool_choice", "stop", "grammar", "response_format", "logit_bias",
                                   "reasoning_effort", "thinking_budget", "chat_template_kwargs", "temperature",
                                   "top_k", "top_p", "min_p", "seed", "n", "penalty_last_n", "system", "thinking",
                                   "stop_sequences", "stream_options", "content"]}
chat_bodies = st.fixed_dictionaries({"messages": messages, "max_tokens": st.integers(0, 3)}, optional=members)
bodies = chat_bodies.map(lambda b: json.dumps(b).encode()) | values.map(lambda v: json.dumps(v).encode()) | st.binary(max_size=40)


def post(route, data):
    req = urllib.request.Request(BASE + route, data=data, headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@settings(max_examples=120, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(route=st.sampled_from(ROUTES), data=bodies)
def test_answers(route, data):
    status, body = post(route, data)
    assert 200 <= status < 300 or 400 <= status < 500, (status, route, data, body)
    if status >= 400 or route != "/v1/chat/completions" or b'"stream": true' not in data:
        json.loads(body)


if __name__ == "__main__":
    test_answers()
    print("ok")
