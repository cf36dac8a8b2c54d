"""Credential shapes an error text from outside may quote, for the tests of every path that stores or
returns such texts: (name, text, the secret that must not remain).

CASES is the table of what the error redaction makes of a text, both ways (credentials hidden,
harmless lines kept as written): (name, configured key, text, redacted text). It lives in
redaction_cases.json, which the C++ tests read too; a case names its own configured key, or takes the
table's. KEYLESS_CASES are those whose redaction does not depend on the key: no fragment of 8 bytes or
more of it in the text."""
import json
import os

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

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "redaction_cases.json"), encoding="utf-8") as f:
    _TABLE = json.load(f)
CONFIGURED_KEY = _TABLE["configured_key"]
CASES = [(case["name"], case.get("configured_key", CONFIGURED_KEY), case["text"], case.get("redacted", case["text"]))
         for case in _TABLE["cases"]]
CASE_IDS = [case[0] for case in CASES]


def _quotes_the_key(key, text):
    return any(key[i:i + 8] in text for i in range(len(key) - 7))


KEYLESS_CASES = [case for case in CASES if not _quotes_the_key(case[1], case[2])]
KEYLESS_CASE_IDS = [case[0] for case in KEYLESS_CASES]
