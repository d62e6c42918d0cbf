"""search through the real binary against the replay server's recorded searches."""

import unittest

from service import ServiceTest


def search(query, id=1, **params):
    return {"id": id, "method": "search", "params": {"query": query, **params}}


class Search(ServiceTest):
    def test_recorded_searches(self):
        cases = [
            # query, limit, the symbols answered, chart requests made
            ("AAPL", None, ["AAPL", "AAPU", "AAPL251219C00120000", "AAPL250620P00210000",
                            "AAPL260116P00170000", "AAPL250620P00200000"], 0),
            ("Bayerische Motoren Werke AG", None,
             ["BMW.DE", "BMW.SG", "BAMXF", "BMWM5N.MX", "BMW3D.XC", "BMW.DU"], 0),
            ("EUR", None, ["EURUSD=X", "EURHUF=X", "EURCHF=X", "GBPEUR=X", "EURRUB=X"], 0),
            ("BJ0CDD2", None, ["MNTN.L"], 0),             # a SEDOL search resolves
            ("NO0010123060", None, [], 1),                # an ISIN neither search nor the chart knows
            ("0P000071W8.TO", None, ["0P000071W8.TO"], 0),  # an exact fund symbol
            ("0P0000XTS7", None, ["0P0000XTS7"], 1),      # a fund search lacks: the chart has it
            ("AAPL", 2, ["AAPL", "AAPU"], 0),
        ]
        service = self.start()
        for query, limit, symbols, charts in cases:
            with self.subTest(query=query, limit=limit):
                self.replay.reset_counts()
                params = {} if limit is None else {"limit": limit}
                answer = service.call(search(query, **params))
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(answer["result"]["query"], query)
                self.assertEqual([r["symbol"] for r in answer["result"]["results"]], symbols)
                self.assertEqual(self.replay.count(endpoint="search"), 1)
                self.assertEqual(self.replay.count(endpoint="chart"), charts)

    def test_results_name_the_listing(self):
        service = self.start()
        first = service.call(search("AAPL"))["result"]["results"][0]
        self.assertEqual(first, {"symbol": "AAPL", "name": "Apple Inc.", "type": "EQUITY", "exchange": "NASDAQ"})
        bmw = service.call(search(" Bayerische Motoren Werke AG ", limit=1))
        self.assertEqual(bmw, {"id": 1, "ok": True, "result": {
            "query": " Bayerische Motoren Werke AG ",
            "results": [{"symbol": "BMW.DE", "name": "Bayerische Motoren Werke Aktiengesellschaft",
                         "type": "EQUITY", "exchange": "XETRA"}]}})
        fund = service.call(search("0P0000XTS7"))["result"]["results"]
        self.assertEqual(fund, [{"symbol": "0P0000XTS7", "name": "GS USD Liquid Reserve R Acc",
                                 "type": "MUTUALFUND", "exchange": "OTC Markets OTCPK"}])
        queries = [r["query"]["q"] for r in self.replay.requests() if r["endpoint"] == "search"]
        self.assertEqual(queries, ["AAPL", "Bayerische Motoren Werke AG", "0P0000XTS7"])

    def test_bad_params_fail_naming_the_key_without_a_request(self):
        cases = [
            ({}, "'query'"),
            ({"query": 5}, "'query' must be text, not a number"),
            ({"query": " \u00a0 "}, "'query' must be 1 to 100 characters long once trimmed, not 0"),
            ({"query": "x" * 101}, "'query' must be 1 to 100 characters long once trimmed, not 101"),
            ({"query": "AAPL", "limit": 0}, "'limit' must be a whole number from 1 to 25, not 0"),
            ({"query": "AAPL", "limit": 26}, "'limit' must be a whole number from 1 to 25, not 26"),
            ({"query": "AAPL", "limit": None}, "'limit' must be a whole number, not null"),
        ]
        service = self.start()
        for params, error in cases:
            with self.subTest(params=params):
                answer = service.call({"id": 3, "method": "search", "params": params})
                self.assertEqual(answer, {"id": 3, "ok": False, "error": error})
        self.assertEqual(self.replay.requests(), [])

    def test_a_throttled_search_fails(self):
        self.replay.set_scenario(rules=[{"endpoint": "search", "kind": "throttle"}])
        service = self.start()
        answer = service.call(search("AAPL"))
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("Too Many Requests"), answer)


if __name__ == "__main__":
    unittest.main()
