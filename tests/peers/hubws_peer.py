#!/usr/bin/env python3
"""A stand-in for the supervisor inside the container that shares no code with hearthd.

A TLS WebSocket server (RFC 6455) built on Python's ssl module with its own frame codec and its
own binme codec, for driving hearthd's supervisor link through behaviour that a well-mannered
WebSocket library never shows: a Close that is not followed by the TLS and TCP ends, a peer
that stops reading, frames and messages over the limits, text that is not UTF-8.

    hubws_peer.py --cert FILE --key FILE [--port N] [--hold-limit S] [SCENARIO ...]

Each accepted connection runs the next scenario of the list; once the list is used up, every
further connection runs "serve". What happens is reported on standard output, one JSON object
per line, each with "event", "conn" (the connection's number, from 1) and "t" (seconds since
the peer started). The first line is {"event": "listening", "port": N}.

Scenarios (all start with the TLS and WebSocket handshakes, reported as "upgrade"):
  serve            send a getPorts request with the id "get-<conn>", report every binme
                   message received ("message"), answer Pings, answer a Close
  close-hold       send a Close (1000), take the reply, then hold: never send close_notify and
                   never close TCP; report when hearthd ends TCP ("tcp_closed")
  close-drop       send a Close (1000) and drop TCP at once, without close_notify
  stop-reading     stop reading the socket, send getPorts requests until the sends block
                   ("send_blocked"), then wait for hearthd to end TCP, still without reading
  big-frame        send one unfragmented binary frame of 20 MiB; report hearthd's Close; hold
  fragmented-20mib send a 20 MiB binme getPorts request (a text body) as two frames of
                   10 MiB; report the answer
  message-65mib    send a 65 MiB message as five frames of 13 MiB; report hearthd's Close; hold
  bad-utf8         send a text frame that is not UTF-8; report hearthd's Close; hold
  bad-binme        send a binme message with a malformed meta; report when hearthd ends TCP
The holding scenarios give up after --hold-limit seconds ("peer_gave_up").
"""

import argparse
import base64
import hashlib
import json
import queue
import select
import socket
import ssl
import struct
import sys
import threading
import time

T0 = time.monotonic()
OUT_LOCK = threading.Lock()

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MIB = 1 << 20


def emit(event, conn=None, **fields):
    record = {"event": event, "t": round(time.monotonic() - T0, 4)}
    if conn is not None:
        record["conn"] = conn
    record.update(fields)
    with OUT_LOCK:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


# ---- binme --------------------------------------------------------------------------------

def binme_part(kind, fmt, payload):
    return struct.pack("!BBBBI", kind, fmt, 0, 0, len(payload)) + payload


def binme_encode(header, body_fmt, body):
    head = json.dumps(header, separators=(",", ":")).encode()
    return binme_part(1, 1, head) + binme_part(2, body_fmt, body)


def binme_decode(data):
    """Complete messages of `data` as (header, body) pairs; bodies as JSON, text or a length."""
    out = []
    pos = 0
    while len(data) - pos >= 16:
        kind, fmt, comp, res, n1 = struct.unpack_from("!BBBBI", data, pos)
        if (kind, comp, res) != (1, 0, 0) or fmt not in (1, 2, 3):
            raise ValueError("bad header meta")
        if len(data) - pos < 16 + n1:
            break
        head = data[pos + 8:pos + 8 + n1]
        kind2, fmt2, comp2, res2, n2 = struct.unpack_from("!BBBBI", data, pos + 8 + n1)
        if (kind2, comp2, res2) != (2, 0, 0) or fmt2 not in (1, 2, 3):
            raise ValueError("bad body meta")
        if len(data) - pos < 16 + n1 + n2:
            break
        body = bytes(data[pos + 16 + n1:pos + 16 + n1 + n2])
        header = json.loads(bytes(head).decode()) if fmt == 1 else bytes(head).decode()
        if fmt2 == 1:
            body = json.loads(body.decode())
        elif fmt2 == 2:
            body = body.decode()
        else:
            body = {"binary_bytes": len(body)}
        out.append((header, body))
        pos += 16 + n1 + n2
    if pos != len(data):
        raise ValueError("trailing bytes after the last message")
    return out


def get_ports(request_id, body=b"{}", body_fmt=1):
    header = {"id": request_id, "type": "request", "action": "getPorts",
              "timestamp": 1700000000000}
    return binme_encode(header, body_fmt, body)


# ---- WebSocket frames ---------------------------------------------------------------------

def frame(opcode, payload, fin=True):
    """A server frame: never masked."""
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def close_frame(code, reason=b""):
    return frame(OP_CLOSE, struct.pack("!H", code) + reason)


def close_code(payload):
    """The status code of a close frame's payload, or None when it carries none."""
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


def parse_frame(buf):
    """(fin, opcode, masked, payload, length used) of the frame at the front, or None."""
    if len(buf) < 2:
        return None
    b0, b1 = buf[0], buf[1]
    n = b1 & 0x7F
    pos = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n = struct.unpack_from("!H", buf, 2)[0]
        pos = 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n = struct.unpack_from("!Q", buf, 2)[0]
        pos = 10
    masked = bool(b1 & 0x80)
    key = b""
    if masked:
        if len(buf) < pos + 4:
            return None
        key = bytes(buf[pos:pos + 4])
        pos += 4
    if len(buf) < pos + n:
        return None
    payload = bytes(buf[pos:pos + n])
    if masked:
        payload = unmask(payload, key)
    return bool(b0 & 0x80), b0 & 0x0F, masked, payload, pos + n


def unmask(payload, key):
    n = len(payload)
    whole = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(whole, "big")).to_bytes(n, "big")


# ---- one connection -----------------------------------------------------------------------

class Conn:
    """One accepted connection. A reader thread feeds TLS and cuts frames; a writer thread is
    the only one that takes bytes out of TLS and puts them on the socket, so records keep their
    order. The scenario runs on the thread that accepted."""

    def __init__(self, sock, ctx, n):
        self.n = n
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.tls_lock = threading.Lock()
        self.plain = bytearray()
        self.frames = queue.Queue()
        self.to_send = queue.Queue()
        self.reading = threading.Event()
        self.reading.set()
        self.stopping = False
        self.tcp_closed = threading.Event()
        self.tls_closed = False
        self.auto_pong = True
        self.queued_count = 0
        self.sent_count = 0
        self.sent_cv = threading.Condition()
        self.writer_failed = None

    # -- raw socket
    def recv_some(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        return self.sock.recv(1 << 16)

    def send_raw(self, data):
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [self.sock], [], 0.05)
            if self.stopping:
                raise ConnectionError("stopping")
            if not w:
                continue
            try:
                sent = self.sock.send(view)
            except BlockingIOError:
                continue
            view = view[sent:]

    # -- handshakes, before the threads start
    def handshake(self):
        self.sock.setblocking(False)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.send_raw(self.outgoing.read())
                data = self.recv_some(10)
                if not data:
                    raise ConnectionError("TCP ended during the TLS handshake")
                self.incoming.write(data)
        self.send_raw(self.outgoing.read())
        request = bytearray()
        while b"\r\n\r\n" not in request:
            try:
                request += self.tls.read(1 << 16)
            except ssl.SSLWantReadError:
                data = self.recv_some(10)
                if not data:
                    raise ConnectionError("TCP ended before the upgrade request")
                self.incoming.write(data)
        head, _, rest = bytes(request).partition(b"\r\n\r\n")
        self.plain += rest
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1(
            (headers.get("sec-websocket-key", "") + WS_GUID).encode()).digest()).decode()
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n")
        self.tls.write(answer.encode())
        self.send_raw(self.outgoing.read())
        emit("upgrade", self.n, target=target, authorization=headers.get("authorization"))
        threading.Thread(target=self.reader, daemon=True).start()
        threading.Thread(target=self.writer, daemon=True).start()

    # -- threads
    def reader(self):
        while not self.stopping:
            if not self.reading.is_set():
                time.sleep(0.01)
                continue
            try:
                data = self.recv_some(0.05)
            except BlockingIOError:
                continue
            except (OSError, ValueError) as e:
                if not self.stopping:
                    self.end_tcp("error: " + str(e))
                return
            if data is None:
                continue
            if not data:
                self.end_tcp("eof")
                return
            parsed = []
            with self.tls_lock:
                self.incoming.write(data)
                while not self.tls_closed:
                    try:
                        chunk = self.tls.read(1 << 16)
                    except ssl.SSLWantReadError:
                        break
                    except ssl.SSLZeroReturnError:
                        chunk = b""
                    except ssl.SSLError as e:
                        self.tls_closed = True
                        emit("tls_error", self.n, error=str(e))
                        break
                    if not chunk:
                        # The TLS close_notify: nothing more will come through TLS.
                        self.tls_closed = True
                        emit("tls_close_notify", self.n)
                        break
                    self.plain += chunk
                while True:
                    f = parse_frame(self.plain)
                    if f is None:
                        break
                    del self.plain[:f[4]]
                    parsed.append(f[:4])
                flush = self.outgoing.pending > 0
            if flush:
                # Records TLS wrote while reading (an alert, a key update) go out in order.
                self.send(b"", wait=False)
            for fin, opcode, masked, payload in parsed:
                if not masked:
                    emit("unmasked_frame", self.n, opcode=opcode)
                if opcode == OP_PING and self.auto_pong:
                    self.send(frame(OP_PONG, payload), wait=False)
                if opcode == OP_CLOSE:
                    # Reported when it arrives, whatever the scenario is busy with.
                    emit("close", self.n, code=close_code(payload),
                         reason=payload[2:].decode("utf-8", "replace"))
                self.frames.put((fin, opcode, payload))

    def writer(self):
        while True:
            item = self.to_send.get()
            if item is None:
                return
            try:
                with self.tls_lock:
                    if item:
                        self.tls.write(item)
                    out = self.outgoing.read()
                self.send_raw(out)
            except (OSError, ssl.SSLError, ConnectionError) as e:
                self.writer_failed = str(e)
                with self.sent_cv:
                    self.sent_cv.notify_all()
                return
            with self.sent_cv:
                self.sent_count += 1
                self.sent_cv.notify_all()

    def end_tcp(self, how):
        if not self.tcp_closed.is_set():
            self.tcp_closed.set()
            emit("tcp_closed", self.n, how=how)

    # -- for scenarios
    def send(self, data, wait=True, timeout=30):
        """Queues one frame; with `wait`, True once it is on the socket, False if it is not
        after `timeout` seconds or the socket failed."""
        with self.sent_cv:
            self.queued_count += 1
            target = self.queued_count
            self.to_send.put(data)
        if not wait:
            return True
        deadline = time.monotonic() + timeout
        with self.sent_cv:
            while self.sent_count < target and self.writer_failed is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.sent_cv.wait(left)
            return self.sent_count >= target

    def next_message(self, timeout):
        """The next data message (opcode, payload) or Close frame (OP_CLOSE, payload); None
        when nothing came in time."""
        deadline = time.monotonic() + timeout
        parts = []
        first = None
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                fin, opcode, payload = self.frames.get(timeout=min(left, 0.1))
            except queue.Empty:
                if self.tcp_closed.is_set() and self.frames.empty():
                    return None
                continue
            if opcode in (OP_PING, OP_PONG):
                continue
            if opcode == OP_CLOSE:
                return OP_CLOSE, payload
            if first is None:
                first = opcode
            parts.append(payload)
            if fin:
                return first, b"".join(parts)

    def wait_close_frame(self, timeout):
        while True:
            got = self.next_message(timeout)
            if got is None:
                return None
            if got[0] == OP_CLOSE:
                return close_code(got[1])

    def hold(self, limit):
        """Neither close_notify nor a TCP end of our own: wait for hearthd to end TCP."""
        if not self.tcp_closed.wait(limit):
            emit("peer_gave_up", self.n)

    def finish(self):
        self.stopping = True
        self.to_send.put(None)
        try:
            self.sock.close()
        except OSError:
            pass


# ---- scenarios ----------------------------------------------------------------------------

def report_messages(c, payload):
    for header, body in binme_decode(payload):
        keys = list(header.keys()) if isinstance(header, dict) else []
        emit("message", c.n, header=header, header_keys=keys, body=body)


def read_messages(c, timeout, other=lambda opcode, payload: False):
    """Reports each binary message, hands the rest to `other`, until `other` says stop or no
    message comes within `timeout`."""
    while True:
        got = c.next_message(timeout)
        if got is None:
            return
        opcode, payload = got
        if opcode == OP_BINARY:
            report_messages(c, payload)
        elif other(opcode, payload):
            return


def serve(c, args):
    def other(opcode, payload):
        if opcode == OP_TEXT:
            emit("text", c.n, text=payload.decode("utf-8", "replace"))
        elif opcode == OP_CLOSE:
            c.send(close_frame(close_code(payload) or 1000))
            with c.tls_lock:
                try:
                    c.tls.unwrap()
                except ssl.SSLError:
                    pass
            c.send(b"")
            c.hold(args.hold_limit)
            return True
        return False

    c.send(frame(OP_BINARY, get_ports("get-%d" % c.n)))
    read_messages(c, 3600, other)


def close_hold(c, args):
    c.send(close_frame(1000, b"bye"))
    emit("close_sent", c.n)
    c.wait_close_frame(args.hold_limit)
    c.hold(args.hold_limit)


def close_drop(c, args):
    c.send(close_frame(1000, b"bye"))
    emit("close_sent", c.n)
    # No close_notify: the TCP connection just goes.
    c.stopping = True
    c.sock.close()
    emit("dropped", c.n)


def tcp_state(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return info[0]


def stop_reading(c, args):
    c.reading.clear()
    c.auto_pong = False
    batch = frame(OP_BINARY, b"".join(get_ports("flood-%d-%d" % (c.n, i)) for i in range(2000)))
    sent = 0
    while sent < 200:
        if not c.send(batch, timeout=1.0):
            break
        sent += 1
    emit("send_blocked", c.n, batches=sent, requests=sent * 2000)
    deadline = time.monotonic() + args.hold_limit
    established = 1
    while time.monotonic() < deadline:
        state = tcp_state(c.sock)
        if state != established:
            emit("tcp_closed", c.n, how="state %d" % state)
            return
        time.sleep(0.02)
    emit("peer_gave_up", c.n)


def send_and_hold(c, args, frames):
    for f in frames:
        if not c.send(f, timeout=args.hold_limit):
            emit("send_failed", c.n, error=c.writer_failed)
            break
    else:
        emit("sent", c.n)
    c.wait_close_frame(args.hold_limit)
    c.hold(args.hold_limit)


def big_frame(c, args):
    body = b"\0" * (20 * MIB)
    send_and_hold(c, args, [frame(OP_BINARY, get_ports("big-%d" % c.n, body, 3))])


def message_65mib(c, args):
    message = get_ports("huge-%d" % c.n, b"\0" * (65 * MIB), 3)
    size = (len(message) + 4) // 5
    parts = [message[i:i + size] for i in range(0, len(message), size)]
    frames = [frame(OP_BINARY if i == 0 else OP_CONT, p, fin=(i == len(parts) - 1))
              for i, p in enumerate(parts)]
    send_and_hold(c, args, frames)


def fragmented_20mib(c, args):
    # A text body: hearthd logs every message in its debug form, which is cheaper for text
    # than for a list of byte values.
    message = get_ports("frag-%d" % c.n, b"a" * (20 * MIB), 2)
    half = len(message) // 2
    c.send(frame(OP_BINARY, message[:half], fin=False), timeout=args.hold_limit)
    c.send(frame(OP_CONT, message[half:]), timeout=args.hold_limit)
    emit("sent", c.n)
    got = c.next_message(args.hold_limit)
    if got is not None and got[0] == OP_BINARY:
        report_messages(c, got[1])
    serve_rest(c, args)


def serve_rest(c, args):
    read_messages(c, args.hold_limit)


def bad_utf8(c, args):
    send_and_hold(c, args, [frame(OP_TEXT, b"ok \xc3\x28 not utf-8")])


def bad_binme(c, args):
    c.send(frame(OP_BINARY, bytes([1, 4, 0, 0, 0, 0, 0, 2])))
    emit("sent", c.n)
    c.hold(args.hold_limit)


SCENARIOS = {
    "serve": serve,
    "close-hold": close_hold,
    "close-drop": close_drop,
    "stop-reading": stop_reading,
    "big-frame": big_frame,
    "fragmented-20mib": fragmented_20mib,
    "message-65mib": message_65mib,
    "bad-utf8": bad_utf8,
    "bad-binme": bad_binme,
}


def run_connection(sock, ctx, n, scenario, args):
    c = Conn(sock, ctx, n)
    try:
        c.handshake()
        emit("scenario", n, name=scenario)
        SCENARIOS[scenario](c, args)
    except Exception as e:  # a broken connection ends its scenario, never the peer
        emit("scenario_error", n, error="%s: %s" % (type(e).__name__, e))
    finally:
        emit("scenario_end", n, name=scenario)
        c.finish()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--hold-limit", type=float, default=30.0)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    for name in args.scenarios:
        if name not in SCENARIOS:
            parser.error("unknown scenario " + name)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Small buffers, inherited by every accepted socket: a peer that stops reading then holds
    # little of what hearthd writes.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if "stop-reading" in args.scenarios:
        # Small segments keep hearthd's send buffer small too (the kernel sizes it from the
        # segment size), so its writes block after a few hundred answers rather than thousands.
        listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    emit("listening", port=listener.getsockname()[1])

    n = 0
    while True:
        sock, _ = listener.accept()
        n += 1
        scenario = args.scenarios[n - 1] if n <= len(args.scenarios) else "serve"
        emit("accepted", n)
        threading.Thread(target=run_connection, args=(sock, ctx, n, scenario, args),
                         daemon=True).start()


if __name__ == "__main__":
    main()
