"""Credential shapes an error text from outside may quote, for the tests of every path that stores or
returns such texts: (name, text, the secret that must not remain)."""
import json

KEY = "Zq8vN2xLm4Rt7Yw1"

SHAPES = [
    ("provider message", f"Incorrect API key provided: {KEY}", KEY),
    ("openai key", f"Incorrect API key provided: sk-proj-{KEY}", KEY),
    ("key=value", f"request failed: token={KEY}", KEY),
    ("key: value", f"x-api-key: {KEY}", KEY),
    ("url user info", f"cannot reach https://user:{KEY}@host.example/v1", KEY),
    ("python dict", "bad settings " + str({"client_secret": KEY, "n": 1}), KEY),
    ("json", "bad settings " + json.dumps({"api_key": KEY}), KEY),
    ("bearer", f"sent Authorization: Bearer {KEY}", KEY),
    ("password", f"password = {KEY}; retry", KEY),
    ("github token", f"denied ghp_{KEY}abcd", KEY),
    ("slack token", f"denied xoxb-{KEY}", KEY),
    ("aws key id", f"denied AKIA{KEY.upper()}", KEY.upper()),
]

IDS = [name for name, _, _ in SHAPES]
