"""Whatever a host writes on standard input, every line has a defined outcome and the next
valid request is answered correctly."""

import unittest

from service import ServiceTest

NEXT = b'{"id":"next","method":"nosuch"}'
NEXT_ANSWER = '{"id": "next", "ok": false, "error": "unknown method: nosuch"}'
SKIPPED = None


def unknown(id_text):
    return '{"id": %s, "ok": false, "error": "unknown method: nosuch"}' % id_text


CASES = [
    # (name, line without its line feed, the answer or SKIPPED)
    ("10 MB request", b'{"id":1,"method":"nosuch","params":{"x":"' + b"a" * (10 << 20) + b'"}}',
     unknown(1)),
    ("10 MB of garbage", b"x" * (10 << 20), SKIPPED),
    ("not UTF-8", b'{"id":1,"method":"\xff\xfe"}', SKIPPED),
    ("truncated UTF-8", b'{"id":1,"method":"\xc3"}', SKIPPED),
    ("NUL bytes", b'{"id":1,\x00"method":"nosuch"}', SKIPPED),
    ("raw NUL in a string", b'{"id":1,"method":"nos\x00uch"}', SKIPPED),
    ("escaped NUL in a string", b'{"id":1,"method":"nos\\u0000uch"}',
     '{"id": 1, "ok": false, "error": "unknown method: nos\\u0000uch"}'),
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
        ]
        for tail, answers in cases:
            with self.subTest(tail=tail):
                service = self.start()
                service.send_raw(NEXT + b"\n" + tail)
                service.proc.stdin.close()
                self.assertEqual(service.read_line(10), NEXT_ANSWER)
                for answer in answers:
                    self.assertEqual(service.read_line(10), answer)
                self.assertIsNone(service.read_line(0.5))
                self.assertEqual(service.close(), 0)


if __name__ == "__main__":
    unittest.main()
