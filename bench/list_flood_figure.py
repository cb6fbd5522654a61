#!/usr/bin/python3
"""What a server's flood of long relay server lists costs the program, and how late it makes a
request.

    bench/list_flood_figure.py [--build build/e2e]

One real program under its own Xvfb, online against the test signaling server on 127.0.0.1. The
server sends "ringing" messages in the array form, each as close to the client's message limit as
it can make it: first with as many relay servers written "[[]]" as fit (a list the reader
refuses), then with the longest list the reader accepts (its most servers, each with its most
URLs), the device name filling the rest. Then a normal "incoming". The figures are the peak growth
of the main process's anonymous memory (RssAnon) over the floods, how long after it was sent the
"incoming" is shown in the page, and whether the program is still online. It prints the figures
and the goals beside them; it never fails on a figure.

Environment:
  ONDREL_LIST_FLOOD_MESSAGES   messages of each flood (default 600)
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import ondrel_driver as drv  # noqa: E402
import flood_figure as ff  # noqa: E402

ONLINE = ff.ONLINE
# The client's limit on one incoming message, in bytes.
MESSAGE_LIMIT = 262144
# The reader's bounds of a relay server list (client/include/ondrel/client/messages.hpp).
MAX_ICE_SERVERS = 16
MAX_ICE_SERVER_URLS = 8
# Goals.
MEMORY_PEAK_GROWTH_MB_GOAL = 50.0
REQUEST_DELAY_S_GOAL = 2.0
# Longest a flood may take to be written before the figure gives up.
FLOOD_SECONDS = 600.0


def flood(server, device, count, servers, urls):
    """Sends one flood and waits until the server has written all of it; its duration."""
    started = time.monotonic()
    answer = server.command(f"flood-ringing {device} {count} {MESSAGE_LIMIT} {servers} {urls}")
    if not answer.startswith("OK"):
        raise drv.DriverError(f"the server did not flood: {answer}")
    drv.wait_until("the flood to be written", lambda: server.command("flooding") == "OK 0",
                   seconds=FLOOD_SECONDS, every=0.1)
    return time.monotonic() - started


def measure(build, count):
    stack = drv.Stack()
    try:
        server, copy, device = ff.online_copy(stack, build, "list-flood")
        memory_before = ff.rss_anon_kb(copy.proc.pid)

        sampler = ff.PeakSampler(copy.proc.pid)
        refused_s = flood(server, device, count, "fill", 0)
        refused_peak = sampler.peak
        accepted_s = flood(server, device, count, MAX_ICE_SERVERS, MAX_ICE_SERVER_URLS)
        delay = ff.normal_request(server, copy, device, seconds=FLOOD_SECONDS)
        peak = sampler.stop()
        time.sleep(ff.SETTLE_SECONDS)
        memory_after = ff.rss_anon_kb(copy.proc.pid)
        online = copy.text("#status-text") == ONLINE and int(device) in server.online()
        alive = copy.proc.poll() is None
        connections = server.command("connections")
    finally:
        stack.close()
    return {
        "messages": count, "refused_written_s": refused_s, "accepted_written_s": accepted_s,
        "memory_before_mb": memory_before / 1024, "memory_after_mb": memory_after / 1024,
        "refused_peak_growth_mb": (refused_peak - memory_before) / 1024,
        "memory_peak_growth_mb": (peak - memory_before) / 1024,
        "memory_growth_mb": (memory_after - memory_before) / 1024,
        "request_delay_s": delay, "online_after": online and alive,
        "connections": connections.removeprefix("OK ").strip(),
    }


def main():
    taken = ff.figure_args(__doc__, "list flood figure")
    if taken is None:
        return 0
    args, build = taken
    count = ff.env_int("ONDREL_LIST_FLOOD_MESSAGES", 600)
    print(f"list flood figure ({count} \"ringing\" of {MESSAGE_LIMIT} bytes with as many relay "
          f"servers as fit, then {count} with {MAX_ICE_SERVERS} servers of "
          f"{MAX_ICE_SERVER_URLS} URLs)", flush=True)
    try:
        result = measure(build, count)
    except Exception as e:  # a figure that cannot be taken is reported, never fatal
        print(f"  not measured: {type(e).__name__}: {e}")
        result = {"error": f"{type(e).__name__}: {e}"}
    else:
        print(f"  floods written by the server in {result['refused_written_s']:.1f} s (refused "
              f"lists) and {result['accepted_written_s']:.1f} s (accepted lists)", flush=True)
        print(f"  main process RssAnon: {result['memory_before_mb']:.1f} MB before, peak growth "
              f"{result['refused_peak_growth_mb']:.1f} MB over the refused lists, "
              f"{result['memory_after_mb']:.1f} MB after; connections {result['connections']}",
              flush=True)

    print("\nSummary (goal → figure):")
    ff.goal_line("list flood: main process peak growth", result.get("memory_peak_growth_mb"),
                 MEMORY_PEAK_GROWTH_MB_GOAL, "{:.1f} MB")
    ff.goal_line("list flood: a request after it shown in", result.get("request_delay_s"),
                 REQUEST_DELAY_S_GOAL, "{:.2f} s")
    print(f"  list flood: still online afterwards: {'yes' if result.get('online_after') else 'NO'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
