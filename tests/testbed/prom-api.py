#!/usr/bin/env python3
"""A small client of Prometheus' HTTP API for the fleet script and the
end-to-end test (Python's standard library only).

    prom-api.py URL ready                 exit 0 once /-/ready answers 200
    prom-api.py URL query EXPR            one line a series: LABELS VALUE
    prom-api.py URL samples EXPR[RANGE]   one line a raw sample: LABELS TIMESTAMP VALUE
    prom-api.py URL alerts                one line an alert: HOST ALERTNAME STATE
    prom-api.py URL annotations NAME      one line an annotation of the alerts NAME: HOST KEY VALUE

LABELS is name{k="v",...} with the labels sorted (name empty for an
expression's result); HOST is the target's host label. Exit 1 when the
server cannot be reached or rejects the request.
"""
import json
import sys
import urllib.error
import urllib.parse
import urllib.request


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def api(base, path, **params):
    status, body = get(base + path + ("?" + urllib.parse.urlencode(params) if params else ""))
    reply = json.loads(body)
    if reply.get("status") != "success":
        raise RuntimeError(reply.get("error", "request failed"))
    return reply["data"]


def labels_text(metric):
    name = metric.get("__name__", "")
    rest = ",".join('%s="%s"' % (k, metric[k]) for k in sorted(metric) if k != "__name__")
    return "%s{%s}" % (name, rest)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    base, command = argv[1].rstrip("/"), argv[2]
    try:
        if command == "ready":
            return 0 if get(base + "/-/ready", timeout=2)[0] == 200 else 1
        if command == "query":
            data = api(base, "/api/v1/query", query=argv[3])
            for r in data["result"]:
                print(labels_text(r["metric"]), r["value"][1])
            return 0
        if command == "samples":
            data = api(base, "/api/v1/query", query=argv[3])
            for r in data["result"]:
                for t, v in r["values"]:
                    print(labels_text(r["metric"]), "%.3f" % float(t), v)
            return 0
        if command == "alerts":
            for a in api(base, "/api/v1/alerts")["alerts"]:
                print(a["labels"].get("host", "-"), a["labels"]["alertname"], a["state"])
            return 0
        if command == "annotations":
            for a in api(base, "/api/v1/alerts")["alerts"]:
                if a["labels"]["alertname"] == argv[3]:
                    for k, v in sorted(a["annotations"].items()):
                        print(a["labels"].get("host", "-"), k, v)
            return 0
    except (OSError, urllib.error.URLError, RuntimeError, ValueError) as e:
        sys.stderr.write("prom-api.py: %s: %s\n" % (command, e))
        return 1
    sys.stderr.write("prom-api.py: unknown command %s\n" % command)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
