#!/usr/bin/python3
"""Test signaling server for Ondrel: the server side of the signaling protocol, on loopback only.

Written apart from the client's own codec (plain `json` here), so that a codec fault cannot hide
on both ends. Runs with Debian's /usr/bin/python3 (python3-websockets 10.4, python3-nacl).

Output: the first line on stdout is "PORT <number>", flushed as soon as the server listens. After
that stdout carries only the one-line answers to control commands (see below). Diagnostics go to
stderr.

It stops by itself: when stdin reaches its end (the parent is gone), after --max-seconds, and on
SIGTERM or SIGINT.

Control commands, one per line on stdin, each answered by one line "OK ..." or "ERR ...":
  online                  the IDs logged in now, ascending
  connections             how many upgrade requests to /ws arrived so far
  send ID TEXT            send TEXT unchanged as one text message to device ID
  close ID CODE           close device ID's connection; CODE as for close-after-login
  flood ID N [LENGTH]     send N incoming/hangup pairs to device ID; with LENGTH, each pair's
                          session ID is LENGTH characters long (its number, padded with "x")
  flood-ringing ID N SIZE SERVERS [URLS]
                          start sending N "ringing" messages in the array form to device ID and
                          answer at once: each SIZE bytes long (its device name pads it), with
                          SERVERS relay servers ("fill": as many as fit) of URLS empty URLs each
                          (default 0), so a server is written "[[]]"; session IDs "carga-N"
  flooding                how many flood-ringing floods are still being written
  hold-connect ID SECS    relay the next connect that device ID sends SECS seconds after it
                          arrives (its ringing and the target's incoming wait that long; its
                          other messages are handled meanwhile); answered at once. A hangup of
                          the held session withdraws it, and so does the device leaving.
  release-connect ID      relay device ID's held connects now, and hold none it sends later
  seen ID                 what device ID sent: "pings=N close=CODE" (pings over all its
                          connections; the close code of its last ended connection, or "-")
  hangups ID              how many hangup messages device ID sent, over all its connections
  held                    how many connects are waiting out their hold-connect time

Scripted faults, each --fault [CONN:]NAME[=VALUE]. CONN picks connections by their number (the
N-th upgrade request to /ws, counted from 1, refused ones included): "3", "2-4" or "2-" (from 2
on); without it the fault holds for every connection. Later faults override earlier ones.
  http=STATUS[,BODY]      answer the upgrade with this HTTP status (429, 503, ...); BODY is the
                          body's size in bytes, "endless" for a chunked body that goes on until
                          the client leaves, or SENT/SIZE for a body that declares SIZE bytes
                          and stops after SENT of them (default: the status phrase)
  http-header=BYTES       with http=: one more header line in the answer's head, "X-Pad: x...",
                          of BYTES bytes with its CRLF (10 to 65536)
  http-stall              with http= (not endless): once the answer, or its first SENT bytes, is
                          written, send nothing more and keep the connection until the client
                          leaves (without it the server closes the connection)
  silence                 accept the WebSocket and never send the challenge (challenge=none)
  before-challenge=KIND   one extra message before the challenge (before its delay too)
  delay-challenge=SECS    wait before sending the challenge
  challenge=KIND          what to send in place of the challenge
  delay-welcome=SECS      wait before answering a good hello
  welcome=KIND            what to send in place of the welcome
  after-login=KIND        one extra message right after the welcome
  close-after-login=CODE[,SECS]  close after the welcome (after SECS): a close code (1000, 4001,
                          ...), "none" (a close message without a code) or "abort" (drop TCP)
  flood=N                 right after the welcome, send N incoming/hangup pairs
  no-pong                 never answer ping
  ws-pings=SECS           send a WebSocket ping every SECS for the connection's whole life
KIND for before-challenge, challenge, welcome and after-login:
  none                    send nothing (for challenge and welcome: the server then only waits
                          for the client to leave)
  malformed               a text that is not JSON
  binary                  a binary message
  oversized[:SIZE]        the normal message padded with an unknown member to SIZE bytes
                          (default 262145, one over the client's limit)
  raw:TEXT                TEXT unchanged
  bad-id[:ID]             (welcome only) a welcome with this device_id (default 1000000000)
  error:CODE[:MESSAGE]    (welcome only) an error with this code and message, then close
After a replaced welcome the device is not registered; the server waits for the client to leave.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import itertools
import json
import os
import signal
import ssl
import sys
import threading
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Optional

import nacl.exceptions
import nacl.signing
import websockets
import websockets.exceptions
import websockets.frames
import websockets.connection
import websockets.server

HOST = "127.0.0.1"
PATH = "/ws"
PROTO = 1
# Prefix of the signed login message; the client signs exactly these bytes followed by the nonce.
LOGIN_CONTEXT_TAG = b"ondrel-login-v1"
NONCE_BYTES = 32
PUBLIC_KEY_BYTES = 32
SIGNATURE_BYTES = 64
MIN_ID = 100000000
MAX_ID = 999999999
ID_SPAN = MAX_ID - MIN_ID + 1
CLIENT_MAX_MESSAGE = 262144
MAX_INCOMING_MESSAGE = 1 << 20
DEFAULT_KEEPALIVE_SECS = 25
DEFAULT_LOGIN_TIMEOUT = 30.0
DEFAULT_MAX_SECONDS = 600.0
CLOSE_WAIT_SECS = 2.0
# Close code for a login the server refuses.
CLOSE_POLICY = 1008
# Close code for a connection replaced by a newer login with the same key.
CLOSE_REPLACED = 4001
ICE_SERVERS = [
    {"urls": ["stun:127.0.0.1:3478"]},
    {"urls": ["turn:127.0.0.1:3478"], "username": "teste", "credential": "segredo"},
]
FLOOD_FROM_ID = 987654321
FLOOD_VIEWER = "Carga de teste"
FLOOD_BATCH = 256
# A ringing flood is written in batches of about this many bytes.
FLOOD_BATCH_BYTES = 1 << 20
# A held connect waits at most this long (a long-run figure holds one for its whole run).
MAX_HOLD_SECS = 6 * 3600.0
# Holds set and connects held, at most, at any one time.
MAX_HOLDS = 64
BINARY_MESSAGE = b"\x00\x01\x02"
HTTP_ENDLESS_BODY = "endless"
HTTP_BODY_CHUNK = 1 << 16
# The header line of http-header: "X-Pad: x...\r\n", CRLF included.
HTTP_PAD_NAME = "X-Pad"
HTTP_PAD_MIN = len(HTTP_PAD_NAME + ": x\r\n")
HTTP_PAD_MAX = 1 << 16

PLATFORMS = ("windows", "macos", "linux", "android", "ios")
HANGUP_REASONS = ("ended", "declined", "auth_failed", "peer_gone", "timeout", "error")
ERROR_CODES = (
    "bad_request",
    "unsupported_protocol",
    "unauthorized",
    "target_offline",
    "target_busy",
    "self_connect",
    "session_not_found",
    "rate_limited",
    "internal",
)


def log(*parts):
    print("signaling_server:", *parts, file=sys.stderr, flush=True)


def dumps(message):
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def b64decode_strict(text):
    """Standard Base64 with canonical padding, or None."""
    if not isinstance(text, str):
        return None
    try:
        raw = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None
    if base64.b64encode(raw).decode("ascii") != text:
        return None
    return raw


def derive_device_id(public_key, taken):
    """The nine-digit ID of a key: the first free ID (`taken(id)` false) from its first candidate
    on, wrapping from the last ID to the first."""
    return next_free_id(first_candidate_id(public_key), taken)


def first_candidate_id(public_key):
    """SHA-256 of the key, its first 8 bytes big-endian, brought into the nine-digit range."""
    digest = hashlib.sha256(public_key).digest()
    return MIN_ID + int.from_bytes(digest[:8], "big") % ID_SPAN


def next_free_id(candidate, taken):
    for _ in range(ID_SPAN):
        if not taken(candidate):
            return candidate
        candidate = MIN_ID if candidate == MAX_ID else candidate + 1
    raise RuntimeError("no free device ID")


def padded(message, size):
    """`message` as compact JSON of exactly `size` bytes, padded with an unknown member."""
    base = dumps(dict(message, pad=""))
    missing = size - len(base.encode("utf-8"))
    if missing < 0:
        raise ValueError(f"size {size} is below the message's own {len(base)} bytes")
    return dumps(dict(message, pad="x" * missing))


# ---------------------------------------------------------------------------------------------
# Faults


@dataclass
class Faults:
    http: Optional[int] = None
    http_body: Optional[str] = None  # a size in bytes, SENT/SIZE, or HTTP_ENDLESS_BODY
    http_header: Optional[int] = None  # bytes of the extra header line
    http_stall: bool = False
    before_challenge: Optional[str] = None
    delay_challenge: float = 0.0
    challenge: Optional[str] = None
    delay_welcome: float = 0.0
    welcome: Optional[str] = None
    after_login: Optional[str] = None
    close_after_login: Optional[str] = None
    close_delay: float = 0.0
    flood: int = 0
    no_pong: bool = False
    ws_pings: Optional[float] = None


@dataclass
class FaultRule:
    first: int
    last: Optional[int]  # None: no upper bound
    name: str
    value: Optional[str]

    def covers(self, number):
        return number >= self.first and (self.last is None or number <= self.last)


STAGE_KINDS = ("none", "malformed", "binary", "oversized", "raw")
WELCOME_KINDS = STAGE_KINDS + ("bad-id", "error")


def check_kind(kind, allowed):
    head = kind.split(":", 1)[0]
    if head not in allowed:
        raise ValueError(f"unknown kind {kind!r}")
    if head == "oversized" and ":" in kind:
        int(kind.split(":", 1)[1])
    if head == "bad-id" and ":" in kind:
        int(kind.split(":", 1)[1])
    if head == "error":
        code = kind.split(":", 2)[1] if ":" in kind else ""
        if code not in ERROR_CODES:
            raise ValueError(f"unknown error code {code!r}")
    if head == "raw" and ":" not in kind:
        raise ValueError("raw needs a text")


def check_close_code(code):
    """A close code the server may send, or "none" / "abort"; ValueError otherwise."""
    if code in ("none", "abort"):
        return
    number = int(code)
    if not (number in websockets.frames.EXTERNAL_CLOSE_CODES or 3000 <= number < 5000):
        raise ValueError(f"close code {number} cannot be sent")


def parse_fault(spec):
    conn, sep, rest = spec.partition(":")
    if sep and conn and all(c.isdigit() or c == "-" for c in conn) and conn[0].isdigit():
        if "-" in conn:
            a, _, b = conn.partition("-")
            first, last = int(a), (int(b) if b else None)
        else:
            first = last = int(conn)
    else:
        first, last, rest = 1, None, spec
    name, eq, value = rest.partition("=")
    value = value if eq else None
    rule = FaultRule(first, last, name, value)
    apply_fault(Faults(), rule)  # validates
    return rule


def apply_fault(faults, rule):
    name, value = rule.name, rule.value

    def need():
        if value is None:
            raise ValueError(f"fault {name} needs a value")
        return value

    if name == "http":
        status, _, body = need().partition(",")
        faults.http = int(status)
        HTTPStatus(faults.http)
        if body and body != HTTP_ENDLESS_BODY:
            http_body_sizes(body)
        faults.http_body = body or None
    elif name == "http-header":
        faults.http_header = int(need())
        padding_header(faults.http_header)
    elif name == "http-stall":
        faults.http_stall = True
    elif name == "silence":
        faults.challenge = "none"
    elif name == "before-challenge":
        check_kind(need(), STAGE_KINDS)
        faults.before_challenge = value
    elif name == "delay-challenge":
        faults.delay_challenge = float(need())
    elif name == "challenge":
        check_kind(need(), STAGE_KINDS)
        faults.challenge = value
    elif name == "delay-welcome":
        faults.delay_welcome = float(need())
    elif name == "welcome":
        check_kind(need(), WELCOME_KINDS)
        faults.welcome = value
    elif name == "after-login":
        check_kind(need(), STAGE_KINDS)
        faults.after_login = value
    elif name == "close-after-login":
        code, _, delay = need().partition(",")
        check_close_code(code)
        faults.close_after_login = code
        faults.close_delay = float(delay) if delay else 0.0
    elif name == "flood":
        faults.flood = int(need())
    elif name == "no-pong":
        faults.no_pong = True
    elif name == "ws-pings":
        faults.ws_pings = float(need())
    else:
        raise ValueError(f"unknown fault {name!r}")
    return faults


def http_body_sizes(body):
    """(bytes sent, bytes declared) of an http= BODY that is not endless; ValueError if bad."""
    sent, cut, declared = body.partition("/")
    sent = int(sent)
    declared = int(declared) if cut else sent
    if sent < 0:
        raise ValueError(f"body size {sent} is negative")
    if declared < sent:
        raise ValueError(f"body {body!r} sends more than it declares")
    return sent, declared


def padding_header(size):
    """The (name, value) of a header whose line, "NAME: VALUE\r\n", takes `size` bytes."""
    if not HTTP_PAD_MIN <= size <= HTTP_PAD_MAX:
        raise ValueError(f"header line of {size} bytes: {HTTP_PAD_MIN} to {HTTP_PAD_MAX}")
    return HTTP_PAD_NAME, "x" * (size - len(HTTP_PAD_NAME + ": \r\n"))


def answer_head(status, headers):
    lines = [f"HTTP/1.1 {status.value} {status.phrase}\r\n"]
    lines += [f"{name}: {value}\r\n" for name, value in headers]
    return ("".join(lines) + "\r\n").encode()


def faults_for(rules, number):
    faults = Faults()
    for rule in rules:
        if rule.covers(number):
            apply_fault(faults, rule)
    return faults


# ---------------------------------------------------------------------------------------------
# Sessions and devices


@dataclass(eq=False)
class Device:
    conn: websockets.server.WebSocketServerProtocol
    device_id: int
    public_key: bytes
    device_name: str
    sessions: set = field(default_factory=set)


@dataclass(eq=False)
class Session:
    session_id: str
    caller: Device
    target: Device

    def other(self, device):
        return self.target if device is self.caller else self.caller


@dataclass(eq=False)
class HeldConnect:
    device: Device
    message: dict
    waiting: asyncio.Future  # relays it when the hold is over


class Relay:
    """Devices logged in, their IDs and the sessions between them."""

    def __init__(self, keepalive_secs):
        self.keepalive_secs = keepalive_secs
        self.ids = {}  # public key -> device ID, kept for the life of the process
        self.owners = {}  # device ID -> public key
        self.online = {}  # device ID -> Device
        self.sessions = {}  # session ID -> Session
        self.connections = 0
        self.pings = {}  # device ID -> ping messages received, over all its connections
        self.hangups = {}  # device ID -> hangup messages received, over all its connections
        self.closes = {}  # device ID -> close code of its last ended connection (None: no code)
        self.floods = set()  # ringing floods still being written
        self.holds = {}  # device ID -> seconds its next connect waits before it is relayed
        self.held = {}  # (device ID, session ID) -> HeldConnect waiting out its hold

    def id_for(self, public_key):
        if public_key not in self.ids:
            device_id = derive_device_id(
                public_key, lambda i: self.owners.get(i, public_key) != public_key
            )
            self.ids[public_key] = device_id
            self.owners[device_id] = public_key
        return self.ids[public_key]

    async def register(self, device):
        old = self.online.get(device.device_id)
        self.online[device.device_id] = device
        if old is not None:
            await self.forget(old)
            asyncio.ensure_future(close_connection(old.conn, str(CLOSE_REPLACED)))

    async def unregister(self, device):
        self.withdraw_held(lambda held: held.device is device)
        if self.online.get(device.device_id) is device:
            del self.online[device.device_id]
            await self.forget(device)

    async def forget(self, device):
        """Ends every session of `device`, telling each peer that it is gone."""
        for session_id in sorted(device.sessions):
            session = self.sessions.pop(session_id, None)
            if session is None:
                continue
            peer = session.other(device)
            peer.sessions.discard(session_id)
            await send(peer.conn, {"t": "hangup", "session_id": session_id, "reason": "peer_gone"})
        device.sessions.clear()

    async def handle(self, device, text, faults):
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            return await send_error(device.conn, "bad_request", message="JSON inválido")
        if not isinstance(message, dict) or not isinstance(message.get("t"), str):
            return await send_error(device.conn, "bad_request", message="mensagem sem tipo")
        kind = message["t"]
        session_id = message.get("session_id")
        if not isinstance(session_id, str):
            session_id = None
        if kind == "ping":
            self.pings[device.device_id] = self.pings.get(device.device_id, 0) + 1
            ts = message.get("ts")
            if not is_uint(ts, 64):
                return await send_error(device.conn, "bad_request", message="ts inválido")
            if not faults.no_pong:
                await send(device.conn, {"t": "pong", "ts": ts})
        elif kind == "connect":
            hold = self.holds.pop(device.device_id, None)
            key = (device.device_id, session_id)
            if hold is None or not session_id or key in self.held:
                await self.connect(device, message, session_id)
            else:
                self.held[key] = HeldConnect(device, message, asyncio.ensure_future(
                    self.connect_later(hold, key)))
        elif kind == "hangup":
            self.hangups[device.device_id] = self.hangups.get(device.device_id, 0) + 1
            held = self.held.get((device.device_id, session_id))
            withdrawn = message.get("reason") in HANGUP_REASONS
            if held is not None and held.device is device and withdrawn:
                # The caller withdrew before the server passed its request on: nobody to tell.
                self.withdraw_held(lambda h: h is held)
            else:
                await self.hangup(device, message, session_id)
        elif kind == "signal":
            await self.signal(device, message, session_id)
        else:
            await send_error(device.conn, "bad_request", session_id, f"tipo inesperado: {kind}")

    async def connect(self, device, message, session_id):
        target_id = message.get("target")
        viewer_name = message.get("viewer_name")
        if not session_id or not is_device_id(target_id) or not isinstance(viewer_name, str):
            return await send_error(device.conn, "bad_request", session_id, "connect inválido")
        if session_id in self.sessions:
            return await send_error(device.conn, "bad_request", session_id, "sessão já existe")
        if target_id == device.device_id:
            return await send_error(device.conn, "self_connect", session_id)
        target = self.online.get(target_id)
        if target is None:
            return await send_error(device.conn, "target_offline", session_id)
        if target.sessions:
            return await send_error(device.conn, "target_busy", session_id)
        self.sessions[session_id] = Session(session_id, device, target)
        device.sessions.add(session_id)
        target.sessions.add(session_id)
        await send(
            device.conn,
            {
                "t": "ringing",
                "session_id": session_id,
                "device_name": target.device_name,
                "ice_servers": ICE_SERVERS,
            },
        )
        await send(
            target.conn,
            {
                "t": "incoming",
                "session_id": session_id,
                "from": device.device_id,
                "viewer_name": viewer_name,
                "ice_servers": ICE_SERVERS,
            },
        )

    async def connect_later(self, secs, key):
        await asyncio.sleep(secs)
        await self.relay_held(key)

    async def relay_held(self, key):
        held = self.held.pop(key, None)
        if held is not None and self.online.get(held.device.device_id) is held.device:
            await self.connect(held.device, held.message, key[1])

    async def release(self, device_id):
        """Relays device ID's held connects now; its next connect is not held either."""
        self.holds.pop(device_id, None)
        for key in [key for key in self.held if key[0] == device_id]:
            self.held[key].waiting.cancel()
            await self.relay_held(key)

    def withdraw_held(self, matches):
        for key, held in list(self.held.items()):
            if matches(held):
                held.waiting.cancel()
                del self.held[key]

    def hold(self, device_id, secs):
        if device_id not in self.holds and len(self.holds) + len(self.held) >= MAX_HOLDS:
            raise ValueError(f"at most {MAX_HOLDS} holds at a time")
        self.holds[device_id] = secs

    def session_of(self, device, session_id):
        session = self.sessions.get(session_id)
        if session is None or device not in (session.caller, session.target):
            return None
        return session

    async def hangup(self, device, message, session_id):
        reason = message.get("reason")
        if not session_id or reason not in HANGUP_REASONS:
            return await send_error(device.conn, "bad_request", session_id, "hangup inválido")
        session = self.session_of(device, session_id)
        if session is None:
            return await send_error(device.conn, "session_not_found", session_id)
        del self.sessions[session_id]
        peer = session.other(device)
        device.sessions.discard(session_id)
        peer.sessions.discard(session_id)
        await send(peer.conn, {"t": "hangup", "session_id": session_id, "reason": reason})

    async def signal(self, device, message, session_id):
        data = message.get("data")
        if not session_id or not isinstance(data, (dict, list)):
            return await send_error(device.conn, "bad_request", session_id, "signal inválido")
        session = self.session_of(device, session_id)
        if session is None:
            return await send_error(device.conn, "session_not_found", session_id)
        await send(session.other(device).conn, {"t": "signal", "session_id": session_id, "data": data})


def is_uint(value, bits):
    return type(value) is int and 0 <= value < (1 << bits)


def is_device_id(value):
    return type(value) is int and MIN_ID <= value <= MAX_ID


async def send(conn, message):
    await send_text(conn, message if isinstance(message, str) else dumps(message))


async def send_text(conn, text):
    try:
        await conn.send(text)
    except websockets.exceptions.ConnectionClosed:
        pass


async def send_error(conn, code, session_id=None, message=None):
    reply = {"t": "error", "code": code}
    if session_id is not None:
        reply["session_id"] = session_id
    if message is not None:
        reply["message"] = message
    await send(conn, reply)


async def close_connection(conn, code):
    """Closes with `code`: a close code, "none" (close message without code) or "abort"."""
    if code == "abort":
        conn.transport.abort()
        return
    try:
        if code == "none":
            await conn.write_close_frame(websockets.frames.Close(1005, ""), b"")
        else:
            await conn.write_close_frame(websockets.frames.Close(int(code), ""))
        await asyncio.wait_for(conn.wait_closed(), CLOSE_WAIT_SECS)
    except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed, OSError):
        pass
    if not conn.closed:
        conn.transport.abort()


def text_frame(payload):
    """One unmasked, final WebSocket text frame (what a server sends) holding `payload`."""
    size = len(payload)
    if size < 126:
        header = bytes((0x81, size))
    elif size < 1 << 16:
        header = bytes((0x81, 126)) + size.to_bytes(2, "big")
    else:
        header = bytes((0x81, 127)) + size.to_bytes(8, "big")
    return header + payload


def flood_session_id(number, length):
    """The session ID of the flood's pair `number`: "carga-N", padded with "x" to `length`."""
    base = "carga-%d" % number
    return base if length is None else (base + "x" * length)[:max(length, len(base))]


async def flood(conn, count, length=None):
    """N incoming/hangup pairs as fast as the connection takes them: the frames of a batch are
    made directly and written at once, so the server is not what a rate benchmark measures."""
    incoming = dumps(
        {
            "t": "incoming",
            "session_id": "\0",
            "from": FLOOD_FROM_ID,
            "viewer_name": FLOOD_VIEWER,
            "ice_servers": [],
        }
    ).encode()
    hangup = dumps({"t": "hangup", "session_id": "\0", "reason": "ended"}).encode()
    placeholder = b'"\\u0000"'
    for start in range(0, count, FLOOD_BATCH):
        if conn.state is not websockets.connection.State.OPEN:
            return
        batch = []
        for i in range(start, min(count, start + FLOOD_BATCH)):
            session_id = b'"%s"' % flood_session_id(i, length).encode()
            batch.append(text_frame(incoming.replace(placeholder, session_id)))
            batch.append(text_frame(hangup.replace(placeholder, session_id)))
        conn.transport.write(b"".join(batch))
        try:
            await conn.drain()
        except (websockets.exceptions.ConnectionClosed, OSError):
            return


def ringing_flood_texts(count, size, servers, urls):
    """The messages of a ringing flood, made one at a time (see flood-ringing)."""
    server = "[[" + ",".join(['""'] * urls) + "]]"
    # '["ringing","carga-N","' + name + '",' + list + ']'
    def fixed(i):
        return len('["ringing","%s","",]' % flood_session_id(i, None))

    def list_length(n):
        return 2 if n == 0 else 1 + n * (len(server) + 1)

    longest = fixed(max(count - 1, 0))
    if servers == "fill":
        servers = max(0, (size - longest - 1) // (len(server) + 1))
    servers_text = "[" + ",".join([server] * servers) + "]"
    if longest + list_length(servers) > size:
        raise ValueError(f"{servers} servers of {urls} URLs do not fit in {size} bytes")
    for i in range(count):
        name = "x" * (size - fixed(i) - list_length(servers))
        yield '["ringing","%s","%s",%s]' % (flood_session_id(i, None), name, servers_text)


async def flood_ringing(conn, texts):
    """Writes the texts as fast as the connection takes them, in batches."""
    batch, held = [], 0
    for text in itertools.chain(texts, [None]):
        if text is not None:
            frame = text_frame(text.encode())
            batch.append(frame)
            held += len(frame)
            if held < FLOOD_BATCH_BYTES:
                continue
        if conn.state is not websockets.connection.State.OPEN:
            return
        conn.transport.write(b"".join(batch))
        batch, held = [], 0
        try:
            await conn.drain()
        except (websockets.exceptions.ConnectionClosed, OSError):
            return


def stage_text(kind, normal):
    """What to send for a stage whose normal message is `normal` (a text, or bytes for a binary
    message); None sends nothing."""
    head, _, arg = kind.partition(":")
    if head == "none":
        return None
    if head == "malformed":
        return '{"t":'
    if head == "binary":
        return BINARY_MESSAGE
    if head == "oversized":
        return padded(normal, int(arg) if arg else CLIENT_MAX_MESSAGE + 1)
    if head == "raw":
        return arg
    if head == "bad-id":
        return dumps(dict(normal, device_id=int(arg) if arg else MAX_ID + 1))
    raise ValueError(kind)


# ---------------------------------------------------------------------------------------------
# Connections


class Protocol(websockets.server.WebSocketServerProtocol):
    """Numbers every upgrade request and refuses it when a fault says so."""

    rules = []
    relay = None

    async def process_request(self, path, request_headers):
        if path != PATH:
            return HTTPStatus.NOT_FOUND, [], b"not found\n"
        self.relay.connections += 1
        self.number = self.relay.connections
        self.faults = faults_for(self.rules, self.number)
        if self.faults.http is not None:
            status = HTTPStatus(self.faults.http)
            headers = [("Retry-After", "1")]
            if self.faults.http_header is not None:
                headers.append(padding_header(self.faults.http_header))
            body = self.faults.http_body
            if body == HTTP_ENDLESS_BODY:
                await self.write_endless_answer(status, headers)
            if body is None:
                text = f"{status.phrase}\n".encode()
                declared = len(text)
            else:
                sent, declared = http_body_sizes(body)
                text = b"x" * sent
            headers.append(("Content-Length", str(declared)))
            if self.faults.http_stall:
                await self.write_stalled_answer(status, headers, text)
            return status, headers, text
        return None

    async def write_stalled_answer(self, status, headers, body):
        """Writes the answer, then nothing more until the client leaves; then gives up the
        connection (as a lost one)."""
        self.transport.write(answer_head(status, headers) + body)
        await asyncio.shield(self.connection_lost_waiter)
        raise ConnectionResetError("the client left during a stalled answer")

    async def write_endless_answer(self, status, headers):
        """Writes `status` with a chunked body until the client leaves, then gives up the
        connection (as a lost one, so that nothing more is written)."""
        self.transport.write(
            answer_head(status, headers + [("Transfer-Encoding", "chunked")]))
        chunk = b"%x\r\n%s\r\n" % (HTTP_BODY_CHUNK, b"x" * HTTP_BODY_CHUNK)
        try:
            while not self.transport.is_closing():
                self.transport.write(chunk)
                await self.drain()
                # Over TLS a lost connection takes no more writes without pausing them, and it
                # is reported only from the loop: yield to it on every chunk.
                await asyncio.sleep(0)
        except websockets.exceptions.ConnectionClosed:
            pass
        raise ConnectionResetError("the client left during an endless answer")


async def ping_loop(conn, every):
    while True:
        await asyncio.sleep(every)
        try:
            await conn.ping()
        except websockets.exceptions.ConnectionClosed:
            return


async def wait_until_gone(conn):
    """Reads and drops everything until the client leaves."""
    try:
        async for _ in conn:
            pass
    except websockets.exceptions.ConnectionClosed:
        pass


class LoginRefused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def check_hello(text, nonce):
    """(public key, device name) of a good hello; LoginRefused otherwise."""
    try:
        hello = json.loads(text)
    except (ValueError, RecursionError):
        raise LoginRefused("bad_request", "JSON inválido")
    if not isinstance(hello, dict) or hello.get("t") != "hello":
        raise LoginRefused("bad_request", "esperava hello")
    proto = hello.get("proto")
    if not is_uint(proto, 16):
        raise LoginRefused("bad_request", "proto inválido")
    if proto != PROTO:
        raise LoginRefused("unsupported_protocol", f"protocolo {proto} não suportado")
    for name in ("app_version", "device_name"):
        if not isinstance(hello.get(name), str):
            raise LoginRefused("bad_request", f"{name} inválido")
    if hello.get("platform") not in PLATFORMS:
        raise LoginRefused("bad_request", "platform inválida")
    public_key = b64decode_strict(hello.get("public_key"))
    if public_key is None or len(public_key) != PUBLIC_KEY_BYTES:
        raise LoginRefused("bad_request", "public_key inválida")
    signature = b64decode_strict(hello.get("signature"))
    if signature is None or len(signature) != SIGNATURE_BYTES:
        raise LoginRefused("bad_request", "signature inválida")
    try:
        nacl.signing.VerifyKey(public_key).verify(LOGIN_CONTEXT_TAG + nonce, signature)
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError):
        raise LoginRefused("unauthorized", "assinatura inválida")
    return public_key, hello["device_name"]


class Server:
    def __init__(self, relay, login_timeout):
        self.relay = relay
        self.login_timeout = login_timeout

    async def handler(self, conn):
        faults = conn.faults
        pinger = asyncio.ensure_future(ping_loop(conn, faults.ws_pings)) if faults.ws_pings else None
        try:
            await self.run(conn, faults)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            if pinger is not None:
                pinger.cancel()

    async def run(self, conn, faults):
        if faults.before_challenge is not None:
            text = stage_text(faults.before_challenge, {"t": "pong", "ts": 0})
            if text is not None:
                await conn.send(text)
        if faults.delay_challenge:
            await asyncio.sleep(faults.delay_challenge)
        nonce = os.urandom(NONCE_BYTES)
        challenge = {"t": "challenge", "nonce": base64.b64encode(nonce).decode(), "proto": PROTO}
        text = dumps(challenge) if faults.challenge is None else stage_text(faults.challenge, challenge)
        if text is None:
            return await wait_until_gone(conn)
        await conn.send(text)

        try:
            hello_text = await asyncio.wait_for(conn.recv(), self.login_timeout)
        except asyncio.TimeoutError:
            return await close_connection(conn, str(CLOSE_POLICY))
        try:
            if not isinstance(hello_text, str):
                raise LoginRefused("bad_request", "esperava texto")
            public_key, device_name = check_hello(hello_text, nonce)
        except LoginRefused as refused:
            await send_error(conn, refused.code, message=refused.message)
            return await close_connection(conn, str(CLOSE_POLICY))

        if faults.delay_welcome:
            await asyncio.sleep(faults.delay_welcome)
        device_id = self.relay.id_for(public_key)
        welcome = {"t": "welcome", "device_id": device_id, "keepalive_secs": self.relay.keepalive_secs}
        if faults.welcome is not None:
            head, _, rest = faults.welcome.partition(":")
            if head == "error":
                code, _, message = rest.partition(":")
                await send_error(conn, code, message=message or None)
                return await close_connection(conn, str(CLOSE_POLICY))
            text = stage_text(faults.welcome, welcome)
            if text is not None:
                await conn.send(text)
            return await wait_until_gone(conn)

        device = Device(conn, device_id, public_key, device_name)
        await self.relay.register(device)
        try:
            await conn.send(dumps(welcome))
            await self.after_login(conn, faults)
            async for text in conn:
                if isinstance(text, str):
                    await self.relay.handle(device, text, faults)
                else:
                    await send_error(conn, "bad_request", message="mensagem binária")
        finally:
            await self.relay.unregister(device)
            self.relay.closes[device_id] = conn.close_code

    async def after_login(self, conn, faults):
        if faults.after_login is not None:
            text = stage_text(faults.after_login, {"t": "pong", "ts": 0})
            if text is not None:
                await conn.send(text)
        if faults.flood:
            await flood(conn, faults.flood)
        if faults.close_after_login is not None:
            code, delay = faults.close_after_login, faults.close_delay

            async def later():
                await asyncio.sleep(delay)
                await close_connection(conn, code)

            asyncio.ensure_future(later())


# ---------------------------------------------------------------------------------------------
# Control commands


async def run_command(relay, line):
    words = line.split(" ", 2)
    name = words[0]
    try:
        if name == "online":
            return "OK " + " ".join(str(i) for i in sorted(relay.online))
        if name == "connections":
            return f"OK {relay.connections}"
        if name == "flooding":
            return f"OK {len(relay.floods)}"
        if name == "seen" and len(words) == 2:
            device_id = int(words[1])
            close = relay.closes.get(device_id, "-")
            return f"OK pings={relay.pings.get(device_id, 0)} close={close}"
        if name == "hangups" and len(words) == 2:
            return f"OK {relay.hangups.get(int(words[1]), 0)}"
        if name == "held":
            return f"OK {len(relay.held)}"
        if name == "hold-connect" and len(words) == 3:
            device_id, secs = int(words[1]), float(words[2])
            if not is_device_id(device_id):
                raise ValueError(f"{device_id} is no device ID")
            if not 0 <= secs <= MAX_HOLD_SECS:
                raise ValueError(f"hold-connect takes 0 to {MAX_HOLD_SECS} seconds")
            relay.hold(device_id, secs)
            return "OK"
        if name == "release-connect" and len(words) == 2:
            await relay.release(int(words[1]))
            return "OK"
        if name == "flood-ringing" and len(words) == 3:
            device = relay.online.get(int(words[1]))
            if device is None:
                return f"ERR {words[1]} is not online"
            args = words[2].split()
            if len(args) not in (3, 4):
                raise ValueError("flood-ringing takes a count, a size, servers and optional URLs")
            count, size = int(args[0]), int(args[1])
            servers = "fill" if args[2] == "fill" else int(args[2])
            urls = int(args[3]) if len(args) == 4 else 0
            if min(count, size, urls, 0 if servers == "fill" else servers) < 0:
                raise ValueError("flood-ringing takes no negative numbers")
            texts = ringing_flood_texts(count, size, servers, urls)
            first = next(texts, None)  # a size that cannot hold the list fails here
            task = asyncio.ensure_future(
                flood_ringing(device.conn, itertools.chain([first] if first else [], texts)))
            relay.floods.add(task)
            task.add_done_callback(relay.floods.discard)
            return "OK"
        if name in ("send", "close", "flood") and len(words) == 3:
            device = relay.online.get(int(words[1]))
            if device is None:
                return f"ERR {words[1]} is not online"
            if name == "send":
                await send_text(device.conn, words[2])
            elif name == "close":
                code = words[2].strip()
                check_close_code(code)
                asyncio.ensure_future(close_connection(device.conn, code))
            else:
                numbers = [int(word) for word in words[2].split()]
                if len(numbers) not in (1, 2) or min(numbers) < 0:
                    raise ValueError("flood takes a count and an optional length")
                await flood(device.conn, *numbers)
            return "OK"
    except ValueError as e:
        return f"ERR {e}"
    return f"ERR unknown command: {line}"


def start_stdin_reader(loop, lines):
    """Feeds stdin's lines into `lines`; None at its end. A thread, so stdin stays blocking."""

    def read():
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(lines.put_nowait, line.rstrip("\r\n"))
        except (OSError, ValueError):
            pass
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read, name="stdin", daemon=True).start()


def reply(text):
    try:
        print(text, flush=True)
    except (BrokenPipeError, OSError):
        pass


async def control(relay, lines, stop):
    while True:
        line = await lines.get()
        if line is None:
            stop.set()
            return
        if line.strip():
            reply(await run_command(relay, line.strip()))


# ---------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="Ondrel test signaling server (127.0.0.1 only)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    p.add_argument("--cert", help="server certificate chain (PEM): serve wss")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument(
        "--max-seconds",
        type=float,
        default=DEFAULT_MAX_SECONDS,
        help="stop after this many seconds; 0 runs until stopped",
    )
    p.add_argument("--ignore-stdin", action="store_true", help="do not stop at the end of stdin")
    p.add_argument("--keepalive-secs", type=int, default=DEFAULT_KEEPALIVE_SECS)
    p.add_argument("--login-timeout", type=float, default=DEFAULT_LOGIN_TIMEOUT)
    p.add_argument("--fault", action="append", default=[], metavar="[CONN:]NAME[=VALUE]")
    args = p.parse_args(argv)
    if (args.cert is None) != (args.key is None):
        p.error("--cert and --key go together")
    try:
        args.rules = [parse_fault(spec) for spec in args.fault]
    except ValueError as e:
        p.error(f"bad --fault: {e}")
    return args


async def serve(args):
    relay = Relay(args.keepalive_secs)
    Protocol.rules = args.rules
    Protocol.relay = relay
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = Server(relay, args.login_timeout)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)

    ws_server = await websockets.serve(
        server.handler,
        HOST,
        args.port,
        create_protocol=Protocol,
        ssl=tls,
        ping_interval=None,  # the client's silence rule must see only what the tests script
        max_size=MAX_INCOMING_MESSAGE,
        close_timeout=CLOSE_WAIT_SECS,
    )
    port = ws_server.sockets[0].getsockname()[1]
    reply(f"PORT {port}")

    tasks = []
    if not args.ignore_stdin:
        lines = asyncio.Queue()
        start_stdin_reader(loop, lines)
        tasks.append(asyncio.ensure_future(control(relay, lines, stop)))
    try:
        if args.max_seconds > 0:
            await asyncio.wait_for(stop.wait(), args.max_seconds)
        else:
            await stop.wait()
    except asyncio.TimeoutError:
        log("time is up")
    for task in tasks:
        task.cancel()
    ws_server.close()
    try:
        await asyncio.wait_for(ws_server.wait_closed(), 2 * CLOSE_WAIT_SECS)
    except asyncio.TimeoutError:
        pass


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        asyncio.run(serve(args))
    except OSError as e:
        log(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
