#!/usr/bin/env python3
"""Holds src/ to its two sides: what runs unprivileged, what runs as root,
and the few places both share. Each file's quoted includes are read and
compared with what its place may see; every include across the line is
named with its file and line, and the exit status is 1.

    check_includes.py SRC_DIR     check a tree
    check_includes.py --self-test check the checker on small trees of its own
"""

import re
import sys
import tempfile
from pathlib import Path

# The place of a file is the longest of these its path starts with; it may
# include its own place and those listed. main.cpp starts either side.
MAY_INCLUDE = {
    "support/": [],
    "shared/": ["support/"],
    "channel/": ["shared/", "support/"],
    "http/": ["shared/", "support/"],
    "front/requests/": ["front/requests/", "http/", "shared/", "support/"],
    "front/": ["front/", "http/", "channel/", "shared/", "support/"],
    "monitor/core/": ["monitor/core/", "shared/", "support/"],
    "monitor/system/": ["monitor/system/", "shared/", "support/"],
    "monitor/": ["monitor/", "channel/", "shared/", "support/"],
    "install/": ["install/", "shared/", "support/"],
    "main.cpp": None,  # anything
}

# Libraries that read a client's bytes: the root side and what it shares
# never parse HTTP, a URL or JSON.
PARSERS = ("boost/beast", "boost/url", "nghttp2/", "boost/json/parse", "boost/json/basic_parser",
           "boost/json/parser", "boost/json/stream_parser", "boost/json/value")
NO_PARSERS = ("monitor/", "install/", "channel/", "shared/", "support/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def place_of(relative):
    matches = [p for p in MAY_INCLUDE if relative == p or relative.startswith(p)]
    return max(matches, key=len) if matches else None


def check(src):
    src = Path(src)
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp"))
    if not files:
        return [f"{src}: no source files"]
    for path in files:
        relative = path.relative_to(src).as_posix()
        place = place_of(relative)
        if place is None:
            problems.append(f"{relative}: lies in no known place of src/")
            continue
        allowed = MAY_INCLUDE[place]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            kind, header = found.groups()
            if kind == '"':
                if allowed is None or header.startswith(place):
                    continue
                if not any(header.startswith(p) for p in allowed):
                    problems.append(f"{relative}:{number}: includes {header}, "
                                    f"which {place} may not see")
            elif place.startswith(NO_PARSERS) and header.startswith(PARSERS):
                problems.append(f"{relative}:{number}: includes <{header}>, a parser "
                                f"that {place} must not use")
    return problems


def self_test():
    cases = [
        # (what, files, problems expected: substrings, one per problem)
        ("a sound tree", {
            "main.cpp": '#include "front/run_front.hpp"\n#include "monitor/run_monitor.hpp"\n',
            "front/run_front.cpp": '#include "front/requests/routes.hpp"\n#include "channel/records.hpp"\n',
            "front/requests/routes.cpp": '#include "shared/request_forms.hpp"\n#include "http/exchange.hpp"\n',
            "monitor/run_monitor.cpp": '#include "monitor/core/core_start.hpp"\n#include "channel/front_account.hpp"\n',
            "monitor/core/core_start.cpp": '#include "shared/reply.hpp"\n#include <openssl/evp.h>\n',
            "http/server.cpp": '#include <boost/beast/http.hpp>\n#include "shared/reply.hpp"\n',
        }, []),
        ("the front reaching supervision", {
            "front/monitor_link.cpp": '#include "monitor/core/core_start.hpp"\n',
        }, ["front/monitor_link.cpp:1: includes monitor/core/core_start.hpp"]),
        ("the monitor reaching the HTTP layer and the front", {
            "monitor/front_requests.hpp": '#include <string>\n#include "http/exchange.hpp"\n',
            "monitor/run_monitor.cpp": '#include "front/sandbox.hpp"\n',
        }, ["monitor/front_requests.hpp:2: includes http/exchange.hpp",
            "monitor/run_monitor.cpp:1: includes front/sandbox.hpp"]),
        ("supervision reaching the monitor's own loop", {
            "monitor/core/core_stop.cpp": '#include "monitor/front_outbox.hpp"\n',
        }, ["monitor/core/core_stop.cpp:1: includes monitor/front_outbox.hpp"]),
        ("the requests reaching the front's sandbox", {
            "front/requests/ping.cpp": '#  include "front/sandbox.hpp"\n',
        }, ["front/requests/ping.cpp:1: includes front/sandbox.hpp"]),
        ("a shared place reaching a side", {
            "shared/replies.cpp": '#include "http/exchange.hpp"\n',
            "channel/records.hpp": '#include "monitor/core/core_address.hpp"\n',
        }, ["channel/records.hpp:1: includes monitor/core/core_address.hpp",
            "shared/replies.cpp:1: includes http/exchange.hpp"]),
        ("install reaching the monitor", {
            "install/install.cpp": '#include "monitor/system/systemd_notify.hpp"\n',
        }, ["install/install.cpp:1: includes monitor/system/systemd_notify.hpp"]),
        ("a parser on the root side", {
            "monitor/front_requests.cpp": '#include <boost/json/parse.hpp>\n',
            "shared/core_address.cpp": '#include <boost/url/parse.hpp>\n',
        }, ["monitor/front_requests.cpp:1: includes <boost/json/parse.hpp>",
            "shared/core_address.cpp:1: includes <boost/url/parse.hpp>"]),
        ("a file outside every place", {
            "service/hub/routes.cpp": '#include "http/exchange.hpp"\n',
        }, ["service/hub/routes.cpp: lies in no known place"]),
    ]
    failures = 0
    for what, files, expected in cases:
        with tempfile.TemporaryDirectory() as tree:
            for name, text in files.items():
                path = Path(tree, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            problems = check(tree)
        ok = len(problems) == len(expected) and all(
            want in got for want, got in zip(expected, problems))
        if not ok:
            failures += 1
            print(f"FAIL {what}: expected {expected}, got {problems}")
        else:
            print(f"ok   {what}")
    return failures


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) across the line between front, monitor and install")
        return 1
    print("every include of src/ stays on its side")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
