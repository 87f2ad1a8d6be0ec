# Runs under the Python 2.7 virtualenv that holds autobahntestsuite (see driver.py).
#
#   wstest_run.py --list PATTERN...          print {pattern: [case ids]} as JSON
#   wstest_run.py [--offer-deflate] CONFIG   run the fuzzing client with that JSON file
#
# --offer-deflate makes the client offer permessage-deflate in every case's handshake and
# accept the server's answer, so the framing and UTF-8 groups also run over a compressed
# session. The client's JSON file cannot express this: the offer is a Python object.
import json
import sys


def list_cases(patterns):
    from autobahntestsuite.case import Cases, CaseCategories, CaseSubCategories, CaseBasename
    from autobahntestsuite.caseset import CaseSet
    case_set = CaseSet("websocket", CaseBasename, Cases, CaseCategories, CaseSubCategories)
    found = dict((p, case_set.parseSpecCases({"cases": [p]})) for p in patterns)
    sys.stdout.write(json.dumps(found) + "\n")


def offer_deflate_everywhere():
    from autobahn.websocket.compress import (PerMessageDeflateOffer, PerMessageDeflateResponse,
                                             PerMessageDeflateResponseAccept)
    from autobahntestsuite import fuzzing

    def accept(response):
        if isinstance(response, PerMessageDeflateResponse):
            return PerMessageDeflateResponseAccept(response)
        return None

    original = fuzzing.FuzzingClientFactory.nextServer

    def next_server(self):
        more = original(self)
        if more:
            # Cases of the compression groups replace these with their own offers.
            self.setProtocolOptions(perMessageCompressionOffers=[PerMessageDeflateOffer()],
                                    perMessageCompressionAccept=accept)
        return more

    fuzzing.FuzzingClientFactory.nextServer = next_server


def main(argv):
    if argv[:1] == ["--list"]:
        list_cases(argv[1:])
        return 0
    if argv[:1] == ["--offer-deflate"]:
        offer_deflate_everywhere()
        argv = argv[1:]
    if len(argv) != 1:
        sys.stderr.write("usage: wstest_run.py --list PATTERN... | [--offer-deflate] CONFIG\n")
        return 2
    from autobahntestsuite import wstest
    # -s names the client's JSON file of servers and cases.
    sys.argv = ["wstest", "--mode", "fuzzingclient", "-s", argv[0]]
    wstest.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
