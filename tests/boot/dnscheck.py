#!/usr/bin/python3
"""dnspython (Debian's python3-dnspython) as the oracle of the fake name
service. "query NAME" prints a query for NAME's A record as hex; "check
QUERY REPLY" (both hex) prints what is wrong with the reply, nothing when
it answers the query with 198.51.100.80."""
import sys

import dns.message
import dns.rdatatype


def main():
    if sys.argv[1] == "query":
        print(dns.message.make_query(sys.argv[2], "A").to_wire().hex())
        return
    query = dns.message.from_wire(bytes.fromhex(sys.argv[2]))
    reply = dns.message.from_wire(bytes.fromhex(sys.argv[3]))
    addrs = [r.address for rr in reply.answer if rr.rdtype == dns.rdatatype.A for r in rr]
    if reply.id != query.id or not reply.flags & 0x8000 or reply.question != query.question:
        print("the reply does not answer the query: %s" % reply)
    if addrs != ["198.51.100.80"]:
        print("the reply gives %r" % addrs)


if __name__ == "__main__":
    main()
