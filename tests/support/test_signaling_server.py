"""Self-test of the test signaling server, with its own client made of websockets and nacl.

Run: /usr/bin/python3 -m unittest -v test_signaling_server   (from this folder)
"""

import asyncio
import base64
import json
import os
import signal
import ssl
import sys
import tempfile
import time
import unittest

import nacl.signing
import websockets
import websockets.client
import websockets.exceptions

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_test_certs  # noqa: E402
import signaling_server as srv  # noqa: E402

SERVER = os.path.join(HERE, "signaling_server.py")
WAIT = 5.0  # bound of every single wait in these tests
QUIET = 0.3  # how long "nothing arrives" is watched
UPGRADE_REQUEST = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")


class ServerProcess:
    """The server as a child process, as the C++ tests run it."""

    def __init__(self, *args):
        self.args = list(args)
        self.proc = None
        self.port = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            sys.executable, "-B", SERVER, *self.args,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        line = (await asyncio.wait_for(self.proc.stdout.readline(), WAIT)).decode()
        if not line.startswith("PORT "):
            raise RuntimeError(f"server did not start: {line!r}")
        self.port = int(line.split()[1])
        return self

    def url(self, scheme="ws", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}/ws"

    async def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()
        return (await asyncio.wait_for(self.proc.stdout.readline(), WAIT)).decode().rstrip("\n")

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), WAIT)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()


def sign_hello(key, nonce_b64, **overrides):
    nonce = base64.b64decode(nonce_b64)
    hello = {
        "t": "hello",
        "proto": 1,
        "app_version": "0.1.0",
        "platform": "linux",
        "device_name": "Notebook da Ana",
        "public_key": base64.b64encode(bytes(key.verify_key)).decode(),
        "signature": base64.b64encode(key.sign(srv.LOGIN_CONTEXT_TAG + nonce).signature).decode(),
    }
    hello.update(overrides)
    return {k: v for k, v in hello.items() if v is not None}


class PingCounter(websockets.client.WebSocketClientProtocol):
    """Counts the WebSocket pings that the server sends."""

    pings = 0

    async def pong(self, data=b""):
        PingCounter.pings += 1
        await super().pong(data)


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))


async def nothing_arrives(ws):
    try:
        await asyncio.wait_for(ws.recv(), QUIET)
    except asyncio.TimeoutError:
        return True
    return False


async def closed_with(ws):
    """The close code that the server sent (1005: none, 1006: connection dropped)."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), WAIT)
    except websockets.exceptions.ConnectionClosed:
        return ws.close_code


class ServerTest(unittest.IsolatedAsyncioTestCase):
    server_args = ()

    async def asyncSetUp(self):
        self.server = await ServerProcess(*self.server_args).start()
        self.sockets = []

    async def asyncTearDown(self):
        for ws in self.sockets:
            await ws.close()
        await self.server.stop()

    async def open(self, server=None, **kwargs):
        server = server or self.server
        kwargs.setdefault("max_size", 1 << 20)
        ws = await websockets.connect(
            kwargs.pop("url", None) or server.url(), open_timeout=WAIT, ping_interval=None,
            close_timeout=1, **kwargs)
        self.sockets.append(ws)
        return ws

    async def login(self, key=None, name="Notebook da Ana", server=None, **kwargs):
        """(socket, device ID) of a fresh login."""
        key = key or nacl.signing.SigningKey.generate()
        ws = await self.open(server, **kwargs)
        challenge = await recv_json(ws)
        await ws.send(json.dumps(sign_hello(key, challenge["nonce"], device_name=name)))
        welcome = await recv_json(ws)
        self.assertEqual(welcome["t"], "welcome", welcome)
        return ws, welcome["device_id"]


class Login(ServerTest):
    server_args = ("--keepalive-secs", "7")

    async def test_challenge_then_welcome_with_a_nine_digit_id(self):
        nonces = set()
        for _ in range(2):
            ws = await self.open()
            challenge = await recv_json(ws)
            self.assertEqual(set(challenge), {"t", "nonce", "proto"})
            self.assertEqual((challenge["t"], challenge["proto"]), ("challenge", 1))
            self.assertEqual(len(base64.b64decode(challenge["nonce"], validate=True)), 32)
            nonces.add(challenge["nonce"])
            key = nacl.signing.SigningKey.generate()
            await ws.send(json.dumps(sign_hello(key, challenge["nonce"])))
            welcome = await recv_json(ws)
            self.assertEqual(set(welcome), {"t", "device_id", "keepalive_secs"})
            self.assertEqual(welcome["keepalive_secs"], 7)
            self.assertTrue(100000000 <= welcome["device_id"] <= 999999999)
        self.assertEqual(len(nonces), 2, "every connection gets a fresh nonce")

    async def test_refused_hellos_get_their_error_and_the_connection_closes(self):
        other = nacl.signing.SigningKey.generate()
        short_key = base64.b64encode(b"k" * 31).decode()
        cases = [
            # (what, hello overrides or a raw text, code)
            ("signature over another nonce",
             lambda key, n: {"signature": base64.b64encode(
                 key.sign(srv.LOGIN_CONTEXT_TAG + b"\0" * 32).signature).decode()},
             "unauthorized"),
            ("signature without the context tag",
             lambda key, n: {"signature": base64.b64encode(
                 key.sign(base64.b64decode(n)).signature).decode()},
             "unauthorized"),
            ("signature by another key",
             lambda key, n: {"signature": sign_hello(other, n)["signature"]}, "unauthorized"),
            ("protocol 2", lambda key, n: {"proto": 2}, "unsupported_protocol"),
            ("no proto", lambda key, n: {"proto": None}, "bad_request"),
            ("31-byte key", lambda key, n: {"public_key": short_key}, "bad_request"),
            ("key without padding",
             lambda key, n: {"public_key": base64.b64encode(bytes(key.verify_key)).decode()[:-1]},
             "bad_request"),
            ("63-byte signature",
             lambda key, n: {"signature": base64.b64encode(b"s" * 63).decode()}, "bad_request"),
            ("unknown platform", lambda key, n: {"platform": "Linux"}, "bad_request"),
            ("device name not a text", lambda key, n: {"device_name": 5}, "bad_request"),
            ("ping before hello", lambda key, n: '{"t":"ping","ts":1}', "bad_request"),
            ("not JSON", lambda key, n: '{"t":"hello"', "bad_request"),
        ]
        for what, change, code in cases:
            with self.subTest(what):
                key = nacl.signing.SigningKey.generate()
                ws = await self.open()
                nonce = (await recv_json(ws))["nonce"]
                changed = change(key, nonce)
                text = changed if isinstance(changed, str) else json.dumps(
                    sign_hello(key, nonce, **changed))
                await ws.send(text)
                error = await recv_json(ws)
                self.assertEqual((error["t"], error["code"]), ("error", code), error)
                self.assertNotIn("session_id", error)
                self.assertEqual(await closed_with(ws), srv.CLOSE_POLICY)

    async def test_id_is_stable_per_key_and_distinct_between_keys(self):
        key = nacl.signing.SigningKey.generate()
        ws, first = await self.login(key)
        await ws.close()
        _, again = await self.login(key)
        _, other = await self.login()
        self.assertEqual(first, again)
        self.assertNotEqual(first, other)
        restarted = await ServerProcess().start()
        try:
            _, after_restart = await self.login(key, server=restarted)
        finally:
            await restarted.stop()
        self.assertEqual(first, after_restart)

    def test_id_derivation_skips_ids_of_other_keys_and_wraps(self):
        key = b"\x07" * 32
        base = srv.first_candidate_id(key)
        self.assertTrue(srv.MIN_ID <= base <= srv.MAX_ID)
        self.assertEqual(srv.derive_device_id(key, lambda i: False), base)
        cases = [
            # (what, start, taken, expected)
            ("free", 123456789, set(), 123456789),
            ("taken", 123456789, {123456789}, 123456790),
            ("two taken", 123456789, {123456789, 123456790}, 123456791),
            ("last taken wraps", srv.MAX_ID, {srv.MAX_ID}, srv.MIN_ID),
            ("wraps past the first", srv.MAX_ID, {srv.MAX_ID, srv.MIN_ID}, srv.MIN_ID + 1),
        ]
        for what, start, taken, expected in cases:
            with self.subTest(what):
                self.assertEqual(srv.next_free_id(start, taken.__contains__), expected)

    async def test_a_second_login_with_the_same_key_replaces_the_first_with_4001(self):
        key = nacl.signing.SigningKey.generate()
        old, a = await self.login(key)
        b_ws, b = await self.login(name="PC do Bruno")
        await old.send(json.dumps({"t": "connect", "session_id": "s1", "target": b,
                                   "viewer_name": "Ana"}))
        await recv_json(old)  # ringing
        await recv_json(b_ws)  # incoming
        new, a_again = await self.login(key)
        self.assertEqual(a, a_again)
        self.assertEqual(await closed_with(old), 4001)
        self.assertEqual(await recv_json(b_ws),
                         {"t": "hangup", "session_id": "s1", "reason": "peer_gone"})
        self.assertEqual(await self.server.command("online"), f"OK {' '.join(map(str, sorted([a, b])))}")
        # The new connection works: it can call B, who is free again.
        await new.send(json.dumps({"t": "connect", "session_id": "s2", "target": b,
                                   "viewer_name": "Ana"}))
        self.assertEqual((await recv_json(new))["t"], "ringing")

    async def test_ping_gets_a_pong_with_the_same_ts_and_bad_pings_an_error(self):
        ws, _ = await self.login()
        for ts in (0, 1712345678901, 2**64 - 1):
            with self.subTest(ts=ts):
                await ws.send(json.dumps({"t": "ping", "ts": ts}))
                self.assertEqual(await recv_json(ws), {"t": "pong", "ts": ts})
        for bad in ('{"t":"ping","ts":-1}', '{"t":"ping","ts":1.5}', '{"t":"ping"}',
                    '{"t":"ping","ts":18446744073709551616}'):
            with self.subTest(bad=bad):
                await ws.send(bad)
                self.assertEqual((await recv_json(ws))["code"], "bad_request")
        await ws.send('{"t":"ping","ts":9}')
        self.assertEqual(await recv_json(ws), {"t": "pong", "ts": 9})

    async def test_malformed_messages_online_get_bad_request_and_the_connection_stays(self):
        ws, _ = await self.login()
        for text in ("{", "[]", '"ping"', '{"ts":1}', '{"t":"Ping","ts":1}', '{"t":"hello"}',
                     b"\x01\x02"):
            with self.subTest(text=text):
                await ws.send(text)
                error = await recv_json(ws)
                self.assertEqual((error["t"], error["code"]), ("error", "bad_request"))
        await ws.send('{"t":"ping","ts":3}')
        self.assertEqual(await recv_json(ws), {"t": "pong", "ts": 3})


class Relay(ServerTest):
    async def session(self, session_id="s1"):
        """A (caller) and B (target) in one session: (a_ws, a, b_ws, b)."""
        a_ws, a = await self.login(name="Notebook da Ana")
        b_ws, b = await self.login(name="PC do Bruno")
        await a_ws.send(json.dumps({"t": "connect", "session_id": session_id, "target": b,
                                    "viewer_name": "Ana"}))
        self.assertEqual((await recv_json(a_ws))["t"], "ringing")
        self.assertEqual((await recv_json(b_ws))["t"], "incoming")
        return a_ws, a, b_ws, b

    async def test_connect_rings_the_caller_and_offers_the_target(self):
        a_ws, a = await self.login(name="Notebook da Ana")
        b_ws, b = await self.login(name="PC do Bruno")
        viewer = 'Zé "técnico"\nsuporte'
        await a_ws.send(json.dumps({"t": "connect", "session_id": "abc", "target": b,
                                    "viewer_name": viewer, "extra": [1, {"x": None}]}))
        ringing = await recv_json(a_ws)
        incoming = await recv_json(b_ws)
        self.assertEqual(ringing["t"], "ringing")
        self.assertEqual(ringing["session_id"], "abc")
        self.assertEqual(ringing["device_name"], "PC do Bruno")
        self.assertTrue(ringing["ice_servers"])
        self.assertTrue(all(isinstance(s["urls"], list) for s in ringing["ice_servers"]))
        self.assertIn("stun:", ringing["ice_servers"][0]["urls"][0])
        self.assertEqual(incoming, {"t": "incoming", "session_id": "abc", "from": a,
                                    "viewer_name": viewer, "ice_servers": ringing["ice_servers"]})

    async def test_connect_errors(self):
        a_ws, a = await self.login()
        b_ws, b = await self.login()
        c_ws, c = await self.login()
        await c_ws.send(json.dumps({"t": "connect", "session_id": "busy", "target": b,
                                    "viewer_name": "Carla"}))
        await recv_json(c_ws)
        await recv_json(b_ws)
        offline = 100000000 if 100000000 not in (a, b, c) else 100000001
        cases = [
            # (what, message, code, session_id in the error)
            ("target offline", {"session_id": "x1", "target": offline}, "target_offline", "x1"),
            ("self", {"session_id": "x2", "target": a}, "self_connect", "x2"),
            ("busy", {"session_id": "x3", "target": b}, "target_busy", "x3"),
            ("busy caller side", {"session_id": "x4", "target": c}, "target_busy", "x4"),
            ("session ID in use", {"session_id": "busy", "target": offline}, "bad_request",
             "busy"),
            ("no target", {"session_id": "x5", "target": None}, "bad_request", "x5"),
            ("target as text", {"session_id": "x6", "target": str(b)}, "bad_request", "x6"),
            ("eight-digit target", {"session_id": "x7", "target": 99999999}, "bad_request", "x7"),
            ("no viewer name", {"session_id": "x8", "viewer_name": None}, "bad_request", "x8"),
            ("no session ID", {"session_id": None}, "bad_request", None),
            ("session ID a number", {"session_id": 5}, "bad_request", None),
        ]
        for what, fields, code, session_id in cases:
            with self.subTest(what):
                message = {"t": "connect", "session_id": "x", "target": offline,
                           "viewer_name": "Ana"}
                message.update(fields)
                message = {k: v for k, v in message.items() if v is not None}
                await a_ws.send(json.dumps(message))
                error = await recv_json(a_ws)
                self.assertEqual((error["t"], error["code"]), ("error", code), error)
                self.assertEqual(error.get("session_id"), session_id)
        self.assertTrue(await nothing_arrives(b_ws), "B hears nothing of the refused requests")

    async def test_hangup_goes_to_the_other_side_and_ends_the_session(self):
        for who in ("caller", "target"):
            with self.subTest(who):
                a_ws, a, b_ws, b = await self.session("s-" + who)
                sender, receiver = (a_ws, b_ws) if who == "caller" else (b_ws, a_ws)
                await sender.send(json.dumps({"t": "hangup", "session_id": "s-" + who,
                                              "reason": "declined"}))
                self.assertEqual(await recv_json(receiver),
                                 {"t": "hangup", "session_id": "s-" + who, "reason": "declined"})
                self.assertTrue(await nothing_arrives(sender))
                # Forgotten: a second hangup finds no session, and B can be called again.
                await receiver.send(json.dumps({"t": "hangup", "session_id": "s-" + who,
                                                "reason": "ended"}))
                error = await recv_json(receiver)
                self.assertEqual((error["code"], error["session_id"]),
                                 ("session_not_found", "s-" + who))
                await a_ws.send(json.dumps({"t": "connect", "session_id": "again-" + who,
                                            "target": b, "viewer_name": "Ana"}))
                self.assertEqual((await recv_json(a_ws))["t"], "ringing")

    async def test_bad_hangups(self):
        a_ws, a, b_ws, b = await self.session()
        c_ws, _ = await self.login()
        cases = [
            (c_ws, {"session_id": "s1", "reason": "ended"}, "session_not_found", "s1"),
            (a_ws, {"session_id": "nope", "reason": "ended"}, "session_not_found", "nope"),
            (a_ws, {"session_id": "s1", "reason": "Ended"}, "bad_request", "s1"),
            (a_ws, {"session_id": "s1"}, "bad_request", "s1"),
            (a_ws, {"reason": "ended"}, "bad_request", None),
        ]
        for ws, fields, code, session_id in cases:
            with self.subTest(fields=fields):
                await ws.send(json.dumps(dict(fields, t="hangup")))
                error = await recv_json(ws)
                self.assertEqual((error["code"], error.get("session_id")), (code, session_id))
        self.assertTrue(await nothing_arrives(b_ws), "the session is untouched")

    async def test_a_device_that_leaves_gives_its_peer_peer_gone(self):
        for who in ("caller", "target"):
            with self.subTest(who):
                a_ws, a, b_ws, b = await self.session("g-" + who)
                leaver, stayer = (a_ws, b_ws) if who == "caller" else (b_ws, a_ws)
                await leaver.close()
                self.assertEqual(await recv_json(stayer),
                                 {"t": "hangup", "session_id": "g-" + who, "reason": "peer_gone"})

    async def test_signal_is_relayed_within_a_session(self):
        a_ws, a, b_ws, b = await self.session()
        data = {"kind": "candidate", "candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                "sdp_m_line_index": 0}
        await a_ws.send(json.dumps({"t": "signal", "session_id": "s1", "data": data}))
        self.assertEqual(await recv_json(b_ws), {"t": "signal", "session_id": "s1", "data": data})
        await b_ws.send(json.dumps({"t": "signal", "session_id": "zz", "data": data}))
        self.assertEqual((await recv_json(b_ws))["code"], "session_not_found")


class Control(ServerTest):
    async def test_commands(self):
        ws, a = await self.login()
        self.assertEqual(await self.server.command("online"), f"OK {a}")
        self.assertEqual(await self.server.command("connections"), "OK 1")
        self.assertEqual(await self.server.command(f'send {a} {{"t":"pong","ts":4}}'), "OK")
        self.assertEqual(await recv_json(ws), {"t": "pong", "ts": 4})
        self.assertEqual(await self.server.command(f"flood {a} 2"), "OK")
        for i in range(2):
            self.assertEqual((await recv_json(ws))["t"], "incoming")
            self.assertEqual(await recv_json(ws),
                             {"t": "hangup", "session_id": f"carga-{i}", "reason": "ended"})
        for bad in ("send 123456789 x", "close 1 4001", f"close {a} 1005", f"close {a} x",
                    f"flood-ringing {a} 1 20 1", f"flood-ringing {a} 1 1000", "launch"):
            with self.subTest(bad=bad):
                self.assertTrue((await self.server.command(bad)).startswith("ERR "))
        self.assertEqual(await self.server.command(f"close {a} 4001"), "OK")
        self.assertEqual(await closed_with(ws), 4001)


    async def test_ringing_floods_fill_each_message_to_its_size(self):
        ws, a = await self.login()
        # Two servers of one URL each, padded by the name; then as many bare servers as fit.
        self.assertEqual(await self.server.command(f"flood-ringing {a} 12 1000 2 1"), "OK")
        for i in range(12):
            text = await asyncio.wait_for(ws.recv(), WAIT)
            self.assertEqual(len(text.encode()), 1000)
            t, session_id, name, servers = json.loads(text)
            self.assertEqual((t, session_id, servers), ("ringing", f"carga-{i}", [[[""]]] * 2))
            self.assertEqual(set(name), {"x"})
        self.assertEqual(await self.server.command(f"flood-ringing {a} 2 1000 fill"), "OK")
        for i in range(2):
            text = await asyncio.wait_for(ws.recv(), WAIT)
            self.assertEqual(len(text.encode()), 1000)
            servers = json.loads(text)[3]
            self.assertEqual(servers, [[[]]] * len(servers))
            self.assertEqual(len(servers), (1000 - len('["ringing","carga-1","",]') - 1) // 5)
        # The flood ends once written; its count goes back to none.
        deadline = time.monotonic() + WAIT
        while await self.server.command("flooding") != "OK 0":
            self.assertLess(time.monotonic(), deadline, "the floods never ended")
            await asyncio.sleep(0.01)


class HeldConnects(ServerTest):
    """hold-connect: a device's next connect is passed on only after its hold (or a release)."""

    LONG = 120  # a hold no step here waits out: whatever follows it comes from a release

    async def connect(self, ws, session_id, target):
        await ws.send(json.dumps({"t": "connect", "session_id": session_id, "target": target,
                                  "viewer_name": "Ana"}))

    async def pongs_next(self, ws, ts):
        """Whether the next message is the pong to a ping sent now: what the server wrote
        before it (a ringing, an incoming, an error) would come first."""
        await ws.send(json.dumps({"t": "ping", "ts": ts}))
        return await recv_json(ws) == {"t": "pong", "ts": ts}

    async def test_a_held_connect_waits_while_the_callers_other_messages_are_answered(self):
        a_ws, a = await self.login(name="Notebook da Ana")
        b_ws, b = await self.login(name="PC do Bruno")
        self.assertEqual(await self.server.command(f"hold-connect {a} {self.LONG}"), "OK")
        await self.connect(a_ws, "h1", b)
        self.assertTrue(await self.pongs_next(a_ws, 1))
        self.assertTrue(await self.pongs_next(b_ws, 2), "B is not asked yet")
        self.assertEqual(await self.server.command(f"release-connect {a}"), "OK")
        ringing = await recv_json(a_ws)
        self.assertEqual((ringing["t"], ringing["session_id"], ringing["device_name"]),
                         ("ringing", "h1", "PC do Bruno"))
        incoming = await recv_json(b_ws)
        self.assertEqual((incoming["t"], incoming["session_id"], incoming["from"]),
                         ("incoming", "h1", a))
        # Only the next connect was held: the session goes on as any other.
        await a_ws.send(json.dumps({"t": "hangup", "session_id": "h1", "reason": "ended"}))
        self.assertEqual(await recv_json(b_ws),
                         {"t": "hangup", "session_id": "h1", "reason": "ended"})
        await self.connect(a_ws, "h2", b)
        self.assertEqual((await recv_json(a_ws))["t"], "ringing")

    async def test_a_timed_hold_relays_once_its_time_is_over(self):
        a_ws, a = await self.login()
        b_ws, b = await self.login()
        hold = 0.5
        self.assertEqual(await self.server.command(f"hold-connect {a} {hold}"), "OK")
        sent = time.monotonic()
        await self.connect(a_ws, "t1", b)
        self.assertEqual((await recv_json(a_ws))["t"], "ringing")
        self.assertGreaterEqual(time.monotonic() - sent, hold)
        self.assertEqual((await recv_json(b_ws))["t"], "incoming")

    async def test_a_release_before_the_connect_arrives_lets_it_through_at_once(self):
        a_ws, a = await self.login()
        b_ws, b = await self.login()
        self.assertEqual(await self.server.command(f"hold-connect {a} {self.LONG}"), "OK")
        self.assertEqual(await self.server.command(f"release-connect {a}"), "OK")
        await self.connect(a_ws, "r1", b)
        self.assertEqual((await recv_json(a_ws))["t"], "ringing")
        self.assertEqual((await recv_json(b_ws))["t"], "incoming")

    async def test_a_withdrawn_held_connect_reaches_nobody(self):
        for how in ("hangup", "caller leaves"):
            with self.subTest(how):
                a_ws, a = await self.login()
                b_ws, b = await self.login()
                c_ws, _ = await self.login()
                self.assertEqual(await self.server.command(f"hold-connect {a} {self.LONG}"), "OK")
                await self.connect(a_ws, "w1", b)
                if how == "hangup":
                    await a_ws.send(json.dumps({"t": "hangup", "session_id": "w1",
                                                "reason": "ended"}))
                    self.assertTrue(await self.pongs_next(a_ws, 1), "no error for the hangup")
                else:
                    await a_ws.close()
                    deadline = time.monotonic() + WAIT
                    while str(a) in (await self.server.command("online")).split():
                        self.assertLess(time.monotonic(), deadline, "A never left")
                        await asyncio.sleep(0.01)
                self.assertEqual(await self.server.command(f"release-connect {a}"), "OK")
                self.assertTrue(await self.pongs_next(b_ws, 2), "B was never asked")
                # B is free: another caller reaches it.
                await self.connect(c_ws, "w2", b)
                self.assertEqual((await recv_json(c_ws))["t"], "ringing")
                self.assertEqual((await recv_json(b_ws))["session_id"], "w2")
                for ws in (a_ws, b_ws, c_ws):
                    await ws.close()

    async def test_bad_hold_commands_are_refused_and_holds_are_bounded(self):
        for bad in ("hold-connect", "hold-connect 123456789", "hold-connect x 1",
                    "hold-connect 12345678 1", "hold-connect 123456789 -1",
                    f"hold-connect 123456789 {srv.MAX_HOLD_SECS + 0.5}", "hold-connect 123456789 nan",
                    "hold-connect 123456789 inf", "release-connect", "release-connect x"):
            with self.subTest(bad=bad):
                self.assertTrue((await self.server.command(bad)).startswith("ERR "))
        ids = range(srv.MIN_ID, srv.MIN_ID + srv.MAX_HOLDS)
        for device_id in ids:
            self.assertEqual(await self.server.command(f"hold-connect {device_id} 1"), "OK")
        self.assertEqual(await self.server.command(f"hold-connect {ids[0]} 2"), "OK",
                         "a device's hold is replaced, not added")
        self.assertTrue((await self.server.command(f"hold-connect {ids[-1] + 1} 1"))
                        .startswith("ERR "))
        self.assertEqual(await self.server.command(f"release-connect {ids[0]}"), "OK")
        self.assertEqual(await self.server.command(f"hold-connect {ids[-1] + 1} 1"), "OK")


class Faults(unittest.IsolatedAsyncioTestCase):
    """Each case runs its own server with the faults it names."""

    async def run_server(self, *faults, extra=()):
        args = list(extra)
        for fault in faults:
            args += ["--fault", fault]
        server = await ServerProcess(*args).start()
        self.addAsyncCleanup(server.stop)
        return server

    async def connect(self, server, **kwargs):
        kwargs.setdefault("max_size", 1 << 20)
        ws = await websockets.connect(server.url(), open_timeout=WAIT, ping_interval=None,
                                      close_timeout=1, **kwargs)
        self.addAsyncCleanup(ws.close)
        return ws

    async def login(self, server, **kwargs):
        ws = await self.connect(server, **kwargs)
        challenge = await recv_json(ws)
        await ws.send(json.dumps(sign_hello(nacl.signing.SigningKey.generate(),
                                            challenge["nonce"])))
        return ws

    async def test_http_refusals_by_connection_number(self):
        server = await self.run_server("1:http=503", "2-3:http=429", "5-:http=503")
        expected = [503, 429, 429, None, 503, 503]
        for number, status in enumerate(expected, start=1):
            with self.subTest(connection=number):
                if status is None:
                    ws = await self.login(server)
                    self.assertEqual((await recv_json(ws))["t"], "welcome")
                    await ws.close()
                else:
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                        await self.connect(server)
                    self.assertEqual(caught.exception.status_code, status)
        self.assertEqual(await server.command("connections"), f"OK {len(expected)}")

    async def upgrade_answer(self, server):
        """A raw upgrade request to /ws; (reader, writer, the answer's head as text)."""
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        self.addCleanup(writer.close)
        writer.write(UPGRADE_REQUEST)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        return reader, writer, head.decode()

    async def test_http_refusals_with_a_body(self):
        server = await self.run_server("1:http=200,300000", "2:http=429,endless", "3:http=503,0")
        reader, _, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("Content-Length: 300000\r\n", head)
        self.assertEqual(await asyncio.wait_for(reader.read(), WAIT), b"x" * 300000)

        # The endless body keeps coming, in chunks, long past anything a client would keep.
        reader, writer, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 429 Too Many Requests\r\n"), head)
        self.assertIn("Transfer-Encoding: chunked\r\n", head)
        self.assertNotIn("Content-Length", head)
        chunk = b"%x\r\n%s\r\n" % (srv.HTTP_BODY_CHUNK, b"x" * srv.HTTP_BODY_CHUNK)
        for _ in range(64):
            self.assertEqual(await asyncio.wait_for(reader.readexactly(len(chunk)), WAIT), chunk)
        writer.close()

        # Once that client left, the server goes on answering.
        reader, _, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 503 Service Unavailable\r\n"), head)
        self.assertIn("Content-Length: 0\r\n", head)
        self.assertEqual(await asyncio.wait_for(reader.read(), WAIT), b"")
        self.assertEqual(await server.command("connections"), "OK 3")

    async def test_http_refusals_cut_short_padded_or_stalled(self):
        server = await self.run_server("1:http=429,10/100", "2:http=503", "2:http-header=9000",
                                       "3:http=429,10/100", "3:http-stall", "4:http=429,endless",
                                       "4:http-header=10")
        reader, _, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 429 Too Many Requests\r\n"), head)
        self.assertIn("Content-Length: 100\r\n", head)
        self.assertEqual(await asyncio.wait_for(reader.read(), WAIT), b"x" * 10)

        reader, _, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 503 Service Unavailable\r\n"), head)
        padding = [line for line in head.split("\r\n") if line.startswith("X-Pad")]
        self.assertEqual([len(line) + 2 for line in padding], [9000])
        self.assertEqual(padding[0], "X-Pad: " + "x" * (9000 - 9))
        self.assertEqual(await asyncio.wait_for(reader.read(), WAIT),
                         b"Service Unavailable\n")

        # The stalled body stops after its 10 bytes and the connection stays.
        reader, writer, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 429 Too Many Requests\r\n"), head)
        self.assertIn("Content-Length: 100\r\n", head)
        self.assertEqual(await asyncio.wait_for(reader.readexactly(10), WAIT), b"x" * 10)
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(reader.read(1), QUIET)
        writer.transport.abort()

        # Once that client left, the server goes on answering; an extra header fits any answer.
        reader, writer, head = await self.upgrade_answer(server)
        self.assertTrue(head.startswith("HTTP/1.1 429 Too Many Requests\r\n"), head)
        self.assertIn("\r\nX-Pad: x\r\n", head)
        self.assertIn("Transfer-Encoding: chunked\r\n", head)
        writer.transport.abort()
        self.assertEqual(await server.command("connections"), "OK 4")

    async def test_other_paths_are_not_found_and_not_counted(self):
        server = await self.run_server()
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
            await websockets.connect(f"ws://127.0.0.1:{server.port}/", open_timeout=WAIT)
        self.assertEqual(caught.exception.status_code, 404)
        self.assertEqual(await server.command("connections"), "OK 0")

    async def test_silence_and_delays(self):
        server = await self.run_server("1:silence", "2:delay-challenge=0.6", "3:delay-welcome=0.6")
        silent = await self.connect(server)
        self.assertTrue(await nothing_arrives(silent))
        loop = asyncio.get_running_loop()
        start = loop.time()
        await recv_json(await self.connect(server))
        self.assertGreaterEqual(loop.time() - start, 0.5)
        ws = await self.login(server)
        start = loop.time()
        self.assertEqual((await recv_json(ws))["t"], "welcome")
        self.assertGreaterEqual(loop.time() - start, 0.5)

    async def test_ws_pings_without_messages(self):
        server = await self.run_server("silence", "ws-pings=0.05")
        PingCounter.pings = 0
        ws = await self.connect(server, create_protocol=PingCounter)
        self.assertTrue(await nothing_arrives(ws))
        self.assertGreaterEqual(PingCounter.pings, 2)

    async def test_messages_before_the_challenge(self):
        for kind, expected in (("binary", srv.BINARY_MESSAGE), ("raw:oi", "oi")):
            with self.subTest(kind):
                server = await self.run_server("before-challenge=" + kind)
                ws = await self.connect(server)
                self.assertEqual(await asyncio.wait_for(ws.recv(), WAIT), expected)
                self.assertEqual((await recv_json(ws))["t"], "challenge")

    async def test_replaced_challenge(self):
        raw = '{"t":"challenge","nonce":"AAAA","proto":1}'
        cases = [
            ("malformed", None, lambda text: self.assertRaises(ValueError, json.loads, text)),
            ("oversized", 262145, None),
            ("oversized:262144", 262144, None),
            ("raw:" + raw, len(raw), lambda text: self.assertEqual(text, raw)),
            ("binary", 3, lambda data: self.assertEqual(data, srv.BINARY_MESSAGE)),
        ]
        for kind, size, check in cases:
            with self.subTest(kind):
                server = await self.run_server("challenge=" + kind)
                text = await asyncio.wait_for((await self.connect(server)).recv(), WAIT)
                if size is not None:
                    self.assertEqual(len(text if isinstance(text, bytes) else text.encode()), size)
                if check is not None:
                    check(text)
                else:
                    message = json.loads(text)
                    self.assertEqual(message["t"], "challenge")
                    self.assertEqual(len(base64.b64decode(message["nonce"])), 32)

    async def test_a_padded_challenge_still_carries_the_nonce_to_sign(self):
        server = await self.run_server("challenge=oversized:262144")
        ws = await self.login(server)
        self.assertEqual((await recv_json(ws))["t"], "welcome")

    async def test_replaced_welcome(self):
        cases = [
            ("bad-id", {"t": "welcome", "device_id": 1000000000}),
            ("bad-id:99999999", {"t": "welcome", "device_id": 99999999}),
            ("error:internal:falhou", {"t": "error", "code": "internal", "message": "falhou"}),
            ("error:rate_limited", {"t": "error", "code": "rate_limited"}),
        ]
        for kind, expected in cases:
            with self.subTest(kind):
                server = await self.run_server("welcome=" + kind)
                ws = await self.login(server)
                message = await recv_json(ws)
                self.assertEqual({k: message[k] for k in expected if k in message}, expected)
                if expected["t"] == "error":
                    self.assertEqual(set(message), set(expected))
                    self.assertEqual(await closed_with(ws), srv.CLOSE_POLICY)
                else:
                    self.assertEqual(await server.command("online"), "OK ")

    async def test_after_login_message_and_flood(self):
        server = await self.run_server("1:after-login=oversized", "2:flood=3", "3:after-login=malformed")
        ws = await self.login(server)
        self.assertEqual((await recv_json(ws))["t"], "welcome")
        self.assertEqual(len((await asyncio.wait_for(ws.recv(), WAIT)).encode()), 262145)
        ws = await self.login(server)
        device_id = (await recv_json(ws))["device_id"]
        for i in range(3):
            incoming = await recv_json(ws)
            self.assertEqual((incoming["t"], incoming["session_id"]), ("incoming", f"carga-{i}"))
            self.assertNotEqual(incoming["from"], device_id)
            self.assertEqual(await recv_json(ws),
                             {"t": "hangup", "session_id": f"carga-{i}", "reason": "ended"})
        ws = await self.login(server)
        await recv_json(ws)
        self.assertEqual(await asyncio.wait_for(ws.recv(), WAIT), '{"t":')

    async def test_close_after_login(self):
        for code, seen in (("4001", 4001), ("1000", 1000), ("none", 1005), ("abort", 1006)):
            with self.subTest(code):
                server = await self.run_server("close-after-login=" + code)
                ws = await self.login(server)
                self.assertEqual((await recv_json(ws))["t"], "welcome")
                self.assertEqual(await closed_with(ws), seen)

    async def test_close_after_login_waits_its_delay(self):
        server = await self.run_server("close-after-login=4001,0.6")
        ws = await self.login(server)
        await recv_json(ws)
        await ws.send('{"t":"ping","ts":1}')
        self.assertEqual(await recv_json(ws), {"t": "pong", "ts": 1})
        self.assertEqual(await closed_with(ws), 4001)

    async def test_no_pong_still_relays(self):
        server = await self.run_server("1:no-pong")
        a_ws = await self.login(server)
        await recv_json(a_ws)
        b_ws = await self.login(server)
        b = (await recv_json(b_ws))["device_id"]
        await a_ws.send('{"t":"ping","ts":1}')
        self.assertTrue(await nothing_arrives(a_ws))
        await a_ws.send(json.dumps({"t": "connect", "session_id": "s", "target": b,
                                    "viewer_name": "Ana"}))
        self.assertEqual((await recv_json(a_ws))["t"], "ringing")
        await b_ws.send('{"t":"ping","ts":2}')
        self.assertEqual((await recv_json(b_ws))["t"], "incoming")
        self.assertEqual(await recv_json(b_ws), {"t": "pong", "ts": 2})

    async def test_bad_command_lines_are_refused(self):
        cases = [
            ["--fault", "teleport"],
            ["--fault", "http"],
            ["--fault", "http=999"],
            ["--fault", "http=200,-1"],
            ["--fault", "http=200,some"],
            ["--fault", "http=429,11/10"],
            ["--fault", "http=429,-1/10"],
            ["--fault", "http=429,1/x"],
            ["--fault", "http-header"],
            ["--fault", "http-header=9"],
            ["--fault", "http-header=65537"],
            ["--fault", "welcome=error:unknown_code"],
            ["--fault", "challenge=bad-id"],
            ["--fault", "close-after-login=1005"],
            ["--fault", "x:silence"],
            ["--cert", "only-cert.pem"],
        ]
        for args in cases:
            with self.subTest(args=args):
                proc = await asyncio.create_subprocess_exec(
                    sys.executable, "-B", SERVER, *args, stdin=asyncio.subprocess.DEVNULL,
                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
                out, _ = await asyncio.wait_for(proc.communicate(), WAIT)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(out, b"")


class Lifetime(unittest.IsolatedAsyncioTestCase):
    async def test_stops_at_end_of_stdin_after_max_seconds_and_on_sigterm(self):
        cases = [
            ("stdin closed", (), lambda s: s.proc.stdin.close()),
            ("max seconds", ("--max-seconds", "0.3"), lambda s: None),
            ("SIGTERM", ("--ignore-stdin",), lambda s: s.proc.send_signal(signal.SIGTERM)),
        ]
        for what, args, act in cases:
            with self.subTest(what):
                server = await ServerProcess(*args).start()
                ws = await websockets.connect(server.url(), open_timeout=WAIT)
                act(server)
                try:
                    self.assertEqual(await asyncio.wait_for(server.proc.wait(), WAIT), 0)
                finally:
                    await server.stop()
                self.assertEqual(await closed_with(ws), 1001)


class SecureWebSocket(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.folder.cleanup)
        make_test_certs.make_certs(cls.folder.name)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    async def run_wss(self, leaf, *extra):
        server = await ServerProcess("--cert", self.path(leaf + ".pem"),
                                     "--key", self.path(leaf + ".key"), *extra).start()
        self.addAsyncCleanup(server.stop)
        return server

    def client_tls(self):
        context = ssl.create_default_context(cafile=self.path("ca.pem"))
        return context

    async def test_login_over_wss_trusting_the_test_ca(self):
        server = await self.run_wss("server")
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host):
                ws = await websockets.connect(server.url("wss", host), ssl=self.client_tls(),
                                              open_timeout=WAIT)
                challenge = await recv_json(ws)
                await ws.send(json.dumps(sign_hello(nacl.signing.SigningKey.generate(),
                                                    challenge["nonce"])))
                self.assertEqual((await recv_json(ws))["t"], "welcome")
                await ws.close()

    async def test_an_endless_answer_over_tls_ends_when_the_client_leaves(self):
        server = await self.run_wss("server", "--fault", "http=429,endless")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port,
                                                       ssl=self.client_tls())
        writer.write(UPGRADE_REQUEST)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        self.assertTrue(head.startswith(b"HTTP/1.1 429 Too Many Requests\r\n"), head)
        await asyncio.wait_for(reader.readexactly(1 << 20), WAIT)
        writer.transport.abort()
        # The server still answers: its writer saw the client leave and gave up.
        self.assertEqual(await server.command("connections"), "OK 1")
        self.assertEqual(await server.command("connections"), "OK 1")

    async def test_a_stalled_answer_over_tls_sends_nothing_more_and_keeps_the_connection(self):
        server = await self.run_wss("server", "--fault", "http=429,10/100",
                                    "--fault", "http-stall")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port,
                                                       ssl=self.client_tls())
        writer.write(UPGRADE_REQUEST)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        self.assertTrue(head.startswith(b"HTTP/1.1 429 Too Many Requests\r\n"), head)
        self.assertEqual(await asyncio.wait_for(reader.readexactly(10), WAIT), b"x" * 10)
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(reader.read(1), QUIET)
        writer.transport.abort()
        self.assertEqual(await server.command("connections"), "OK 1")

    async def test_wrong_host_and_untrusted_certificates_fail_verification(self):
        for leaf, reason in (("wrong-host", "mismatch"),
                             ("untrusted", "unable to get local issuer"),
                             ("expired", "certificate has expired"),
                             ("not-yet-valid", "certificate is not yet valid"),
                             ("cn-only", "mismatch")):
            with self.subTest(leaf):
                server = await self.run_wss(leaf)
                with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                    await websockets.connect(server.url("wss"), ssl=self.client_tls(),
                                             open_timeout=WAIT)
                self.assertIn(reason, str(caught.exception))

    async def test_cn_only_certificate_names_localhost_in_its_subject_alone(self):
        # A client that still reads the subject's common name accepts it, so only that reading
        # tells the refusal of a subject-only certificate apart from any other fault.
        server = await self.run_wss("cn-only")
        context = self.client_tls()
        context.hostname_checks_common_name = True
        ws = await websockets.connect(server.url("wss", "localhost"), ssl=context,
                                      open_timeout=WAIT)
        await ws.close()

    def test_every_file_is_made_and_the_authority_keys_are_gone(self):
        names = sorted(os.listdir(self.folder.name))
        leaves = ("server", "wrong-host", "untrusted", "expired", "not-yet-valid", "cn-only")
        self.assertEqual(names, sorted(["ca.pem", "other-ca.pem"] +
                                       [leaf + ext for leaf in leaves for ext in (".pem", ".key")]))


if __name__ == "__main__":
    unittest.main()
