"""Whatever a host writes on standard input, every line has a defined outcome and the next
valid request is answered correctly."""

import json
import unittest

from service import ServiceTest

NEXT = b'{"id":"next","method":"nosuch"}'
NEXT_ANSWER = '{"id": "next", "ok": false, "error": "unknown method: nosuch"}'
SKIPPED = None
LINE_LIMIT = 16 << 20  # bytes of a request line, its line feed not counted
TOO_LONG = '{"id": null, "ok": false, "error": "request line longer than 16 MB"}'


def unknown(id_text):
    return '{"id": %s, "ok": false, "error": "unknown method: nosuch"}' % id_text


def request_of_size(size):
    """A request line of exactly `size` bytes."""
    head, tail = b'{"id":1,"method":"nosuch","params":{"x":"', b'"}}'
    return head + b"a" * (size - len(head) - len(tail)) + tail


CASES = [
    # (name, line without its line feed, the answer or SKIPPED)
    ("10 MB request", b'{"id":1,"method":"nosuch","params":{"x":"' + b"a" * (10 << 20) + b'"}}',
     unknown(1)),
    ("10 MB of garbage", b"x" * (10 << 20), SKIPPED),
    ("request at the 16 MB limit", request_of_size(LINE_LIMIT), unknown(1)),
    ("request a little over 16 MB", request_of_size(LINE_LIMIT + 1000), TOO_LONG),
    ("garbage one byte over 16 MB", b"x" * (LINE_LIMIT + 1), TOO_LONG),
    ("not UTF-8", b'{"id":1,"method":"\xff\xfe"}', SKIPPED),
    ("truncated UTF-8", b'{"id":1,"method":"\xc3"}', SKIPPED),
    ("NUL bytes", b'{"id":1,\x00"method":"nosuch"}', SKIPPED),
    ("raw NUL in a string", b'{"id":1,"method":"nos\x00uch"}', SKIPPED),
    ("escaped NUL in a string", b'{"id":1,"method":"nos\\u0000uch"}',
     '{"id": 1, "ok": false, "error": "unknown method: nos\\u0000uch"}'),
    # Valid JSON that Python reads: a lone surrogate escape reads as U+FFFD, in the id too.
    ("lone surrogate id", b'{"id":"\\ud800","method":"nosuch"}', unknown('"\\ufffd"')),
    ("lone surrogate method", b'{"id":1,"method":"nos\\udc00uch"}',
     '{"id": 1, "ok": false, "error": "unknown method: nos\\ufffduch"}'),
    ("UTF-8 byte-order mark", b'\xef\xbb\xbf{"id":1,"method":"nosuch"}', SKIPPED),
    ("100,000 levels of arrays", b"[" * 100000 + b"]" * 100000, SKIPPED),
    ("100,000 levels of objects", b'{"a":' * 100000 + b"1" + b"}" * 100000, SKIPPED),
    ("1000 levels inside a request", b'{"id":1,"method":"nosuch","params":' + b"[" * 998 + b"]" * 998 + b"}",
     unknown(1)),
    ("id 1e999", b'{"id":1e999,"method":"nosuch"}', unknown("null")),
    ("id -0", b'{"id":-0,"method":"nosuch"}', unknown(0)),
    ("id -0.0", b'{"id":-0.0,"method":"nosuch"}', unknown("-0.0")),
    ("id 1E400 in a list", b'{"id":[1E400],"method":"nosuch"}', unknown("null")),
    ("duplicate keys", b'{"id":1,"method":"quote","method":"nosuch","id":2}', unknown(2)),
    ("NaN literal", b'{"id":NaN,"method":"nosuch"}', SKIPPED),
    ("carriage return line end", b'{"id":1,"method":"nosuch"}\r', unknown(1)),
    ("a JSON text that is not an object", b'"quote"',
     '{"id": null, "ok": false, "error": "request must be a JSON object"}'),
    ("two objects on one line", b'{"id":1}{"id":2}', SKIPPED),
]


def type_of(value):
    """A JSON value's type as the error messages name it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    return {str: "text", list: "a list", dict: "an object"}[type(value)]


def shown(value):
    """A value as profile_bulk's messages show it: numbers and text as JSON, others by type."""
    return json.dumps(value) if type_of(value) in ("a number", "text") else type_of(value)


def must_be_text(key):
    return lambda value: f"'{key}' must be text, not {type_of(value)}"


def must_be_count(key):
    return lambda value: f"'{key}' must be a whole number, not {shown(value)}"


def fixed(error):
    return lambda value: error


def is_empty(value):
    return value in (None, False, 0, "", [], {})


def is_null(value):
    return value is None


def never(value):
    return False


METHODS = ["quote", "quote_bulk", "history", "history_bulk", "splits_bulk", "dividends_bulk", "profile",
           "profile_bulk"]
# Values of every JSON type, empty and not.
VALUES = [5, -0.0, 2.5, 10**30, True, False, None, "x", "", [], ["AAPL"], {}, {"a": 1}]

PARAM_TYPES = [
    # (method, the other params, key, its type, the error for a value of another type,
    #  which values of another type mean the same as leaving the key out)
    ("quote", {}, "ticker", "text", must_be_text("ticker"), never),
    ("history", {}, "ticker", "text", must_be_text("ticker"), never),
    ("history", {"ticker": "AAPL"}, "from", "text", must_be_text("from"), is_null),
    ("history", {"ticker": "AAPL"}, "to", "text", must_be_text("to"), is_null),
    ("history_bulk", {}, "tickers", "a list", fixed("'tickers' must be a list of symbols"), is_empty),
    ("history_bulk", {"tickers": ["AAPL"]}, "from", "text", must_be_text("from"), is_null),
    ("history_bulk", {"tickers": ["AAPL"]}, "to", "text", must_be_text("to"), is_null),
    ("history_bulk", {"tickers": ["AAPL"]}, "fromByTicker", "an object",
     fixed("'fromByTicker' must be an object mapping symbols to dates"), is_empty),
    ("splits_bulk", {}, "tickers", "a list", fixed("'tickers' must be a list of symbols"), is_empty),
    ("dividends_bulk", {}, "tickers", "a list", fixed("'tickers' must be a list of symbols"), is_empty),
    ("dividends_bulk", {}, "concurrency", "a number", must_be_count("concurrency"), never),
    ("profile", {}, "ticker", "text", must_be_text("ticker"), never),
    *[row for method in ("quote_bulk", "profile_bulk") for row in [
        (method, {}, "tickers", "a list", lambda value: f"'tickers' must be a list, not {shown(value)}", never),
        (method, {"tickers": []}, "concurrency", "a number", must_be_count("concurrency"), never),
        (method, {"tickers": []}, "max_retries", "a number", must_be_count("max_retries"), never),
    ]],
]

NO_PRICES = {"rows": [], "skipped": 0, "splits": [], "source": "download_bulk", "hasAdjustedClose": False}


def not_text(type_name):
    return {"ok": False, "error": f"'ticker' must be text, not {type_name}"}


ENTRY_TYPES = [
    # (method, params with entries of other types, the answer's result or error)
    # A number is a symbol by its JSON text (7203 is one in Tokyo); other entries fail the
    # request, which answers one table for all symbols, naming the entry counted from 0.
    ("history_bulk", {"tickers": [5]},
     {"result": {"tickers": ["5"], "results": {"5": dict(NO_PRICES, ticker="5")}}}),
    ("history_bulk", {"tickers": [5, True, None]}, {"error": "'tickers'[1] must be text, not a boolean"}),
    ("history_bulk", {"tickers": ["AAPL", None]}, {"error": "'tickers'[1] must be text, not null"}),
    ("history_bulk", {"tickers": [{"S": "AAPL"}]}, {"error": "'tickers'[0] must be text, not an object"}),
    ("history_bulk", {"tickers": ["", []]}, {"error": "'tickers'[1] must be text, not a list"}),
    ("history_bulk", {"tickers": ["AAPL"], "fromByTicker": {"AAPL": 5}},
     {"error": "'fromByTicker.AAPL' must be text, not a number"}),
    ("history_bulk", {"tickers": ["AAPL"], "fromByTicker": {"AAPL": ["2020-01-01"]}},
     {"error": "'fromByTicker.AAPL' must be text, not a list"}),
    ("splits_bulk", {"tickers": [5]}, {"result": {"tickers": ["5"], "results": {"5": []}}}),
    ("splits_bulk", {"tickers": [5, False]}, {"error": "'tickers'[1] must be text, not a boolean"}),
    ("splits_bulk", {"tickers": [None]}, {"error": "'tickers'[0] must be text, not null"}),
    ("splits_bulk", {"tickers": ["AAPL", {}]}, {"error": "'tickers'[1] must be text, not an object"}),
    ("splits_bulk", {"tickers": [["AAPL"]]}, {"error": "'tickers'[0] must be text, not a list"}),
    ("dividends_bulk", {"tickers": [5]},
     {"result": {"tickers": ["5"], "results": {"5": {"currency": None, "dividends": [], "capitalGains": []}}}}),
    ("dividends_bulk", {"tickers": ["AAPL", None]}, {"error": "'tickers'[1] must be text, not null"}),
    ("dividends_bulk", {"tickers": [True]}, {"error": "'tickers'[0] must be text, not a boolean"}),
    *[(method, {"tickers": [5, None, ["AAPL"], {"ticker": "AAPL"}]},
       {"result": [dict(not_text("a number"), ticker=5), dict(not_text("null"), ticker=None),
                   dict(not_text("a list"), ticker=["AAPL"]), dict(not_text("an object"), ticker={"ticker": "AAPL"})]})
      for method in ("quote_bulk", "profile_bulk")],
]


class BadInput(ServiceTest):
    def test_each_line_has_a_defined_outcome_and_the_next_is_answered(self):
        service = self.start()
        for name, line, answer in CASES:
            with self.subTest(name):
                service.send_raw(line + b"\n" + NEXT + b"\n")
                if answer is not SKIPPED:
                    self.assertEqual(service.read_line(30), answer)
                self.assertEqual(service.read_line(30), NEXT_ANSWER)

    def test_input_closed_in_the_middle_of_a_line(self):
        cases = [
            (b'{"id":1,"method":"nosuch"}', [unknown(1)]),  # a complete last line without line feed
            (b'{"id":1,"meth', []),                          # cut off: not JSON, no answer
            (b"x" * (LINE_LIMIT + 1), [TOO_LONG]),          # over the limit
        ]
        for tail, answers in cases:
            with self.subTest(tail=tail[:40]):
                service = self.start()
                service.send_raw(NEXT + b"\n" + tail)
                service.proc.stdin.close()
                self.assertEqual(service.read_line(10), NEXT_ANSWER)
                for answer in answers:
                    self.assertEqual(service.read_line(10), answer)
                self.assertIsNone(service.read_line(0.5))
                self.assertEqual(service.close(), 0)


class WrongParamTypes(ServiceTest):
    """Params of another type are refused with a message naming the key and what it got, or,
    where an empty value is allowed, taken as left out; the next request is answered either way."""

    def answers_and_then_the_next(self, service, request):
        answer = service.call(request)
        service.send_raw(NEXT + b"\n")
        self.assertEqual(service.read_line(30), NEXT_ANSWER)
        return answer

    def test_every_key_of_every_method(self):
        service = self.start()
        for method, others, key, right_type, error, left_out in PARAM_TYPES:
            for value in VALUES:
                if type_of(value) == right_type:
                    continue
                with self.subTest(method=method, key=key, value=value):
                    if left_out(value):
                        expected = service.call({"id": 1, "method": method, "params": others})
                        self.assertTrue(expected["ok"], expected)
                    else:
                        expected = {"id": 1, "ok": False, "error": error(value)}
                    request = {"id": 1, "method": method, "params": dict(others, **{key: value})}
                    self.assertEqual(self.answers_and_then_the_next(service, request), expected)

    def test_params_that_are_not_an_object(self):
        service = self.start()
        for method in METHODS:
            empty = service.call({"id": 1, "method": method, "params": {}})
            for value in VALUES:
                if type_of(value) == "an object":
                    continue
                with self.subTest(method=method, params=value):
                    # Empty values stand for no params; others are refused.
                    expected = empty if is_empty(value) else \
                        {"id": 1, "ok": False, "error": f"params must be an object, not {type_of(value)}"}
                    request = {"id": 1, "method": method, "params": value}
                    self.assertEqual(self.answers_and_then_the_next(service, request), expected)

    def test_entries_of_other_types_inside_lists_and_maps(self):
        service = self.start()
        for method, params, outcome in ENTRY_TYPES:
            with self.subTest(method=method, params=params):
                expected = dict({"id": 1, "ok": "result" in outcome}, **outcome)
                request = {"id": 1, "method": method, "params": params}
                self.assertEqual(self.answers_and_then_the_next(service, request), expected)


if __name__ == "__main__":
    unittest.main()
