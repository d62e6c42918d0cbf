"""The HTTP/1.1 side of the replay server: a threading server on 127.0.0.1 and the handler that
reads each request, asks the ReplayServer (server.replay) for the answer, and writes it whole or
broken as its Delivery says (truncated, stalled, reset, dropped, endless)."""

from __future__ import annotations

import os
import socket
import socketserver
import struct
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from replay.responses import Delivery, Response
from replay.routing import CONTROL_PREFIX


class LocalHTTPServer(ThreadingHTTPServer):
    """An HTTP server for 127.0.0.1 (the replay server's, the recorder's): each connection on a
    daemon thread of its own, and no look-up of the host's name."""

    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind resolves the host name, which can stall on machines without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class ReplayHTTPServer(LocalHTTPServer):
    """Serves each connection on a thread of its own; `replay` is the ReplayServer that answers."""

    request_queue_size = 128  # benchmarks open many connections at once


class ReplayHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 keep-alive transport; what to answer is decided by ReplayServer._handle."""

    protocol_version = "HTTP/1.1"
    server_version = "yahoo-replay"
    sys_version = ""

    def setup(self):
        super().setup()
        # Each answer goes out in one write; no Nagle delay for partial writes of fault modes.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.replay._connection_opened(self.connection)

    def finish(self):
        self.server.replay._connection_closed(self.connection)
        super().finish()

    def do_GET(self):
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        replay = self.server.replay
        counted = not self.path.startswith(CONTROL_PREFIX)
        if counted:
            replay._answering(+1)
        try:
            response, delivery = replay._handle(self.command, self.path, headers, self._read_body())
            self._deliver(response, delivery)
        finally:
            if counted:
                replay._answering(-1)

    do_POST = do_PUT = do_DELETE = do_GET

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while size := int(self.rfile.readline().split(b";")[0], 16):
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):  # trailers
                pass
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _head(self, response: Response, length: bool = True) -> bytes:
        try:
            reason = HTTPStatus(response.status).phrase
        except ValueError:
            reason = ""
        lines = [f"HTTP/1.1 {response.status} {reason}", f"Date: {self.date_time_string()}",
                 f"Server: {self.server_version}"]
        if length:
            lines.append(f"Content-Length: {len(response.body)}")
        if response.content_type:
            lines.append(f"Content-Type: {response.content_type}")
        lines += [f"{name}: {value}" for name, value in response.headers]
        if self.close_connection:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _deliver(self, response: Response, delivery: Delivery) -> None:
        replay = self.server.replay
        if delivery.delay and not replay._pause(delivery.delay):
            self.close_connection = True
            return
        try:
            if delivery.fault is None:
                self.wfile.write(self._head(response) + response.body)
            elif delivery.fault == "drop":
                self.close_connection = True
                self._reset()
            elif delivery.fault == "endless":
                self.close_connection = True
                self._endless(response)
            elif delivery.fault == "drip":
                self.close_connection = True
                self._drip(response, delivery)
            else:
                self.close_connection = True
                self.wfile.write(self._head(response) + response.body[:delivery.cut])
                if delivery.fault == "stall":
                    replay._pause(delivery.hold)
                elif delivery.fault == "reset":
                    if delivery.hold:  # lets a proxy in front pass on what was sent before the RST
                        replay._pause(delivery.hold)
                    self._reset()
        except OSError:  # the client went away
            self.close_connection = True
        self.log_request(response.status, len(response.body))

    def _endless(self, response: Response) -> None:
        """Headers without a length, then the body over and over until the client goes away."""
        self.wfile.write(self._head(response, length=False))
        block = (response.body or b" ") * max(1, 65536 // max(1, len(response.body)))
        while not self.server.replay._stopping.is_set():
            self.wfile.write(block)

    def _drip(self, response: Response, delivery: Delivery) -> None:
        """Headers with the full length, then `cut` bytes of the body a second for `hold` seconds."""
        self.wfile.write(self._head(response))
        self.wfile.flush()
        step = max(1, delivery.cut)
        for start in range(0, min(len(response.body), int(delivery.hold) * step), step):
            if not self.server.replay._pause(1.0):
                return
            self.wfile.write(response.body[start:start + step])
            self.wfile.flush()

    def _reset(self) -> None:
        """Closes with SO_LINGER 0, so the client gets a TCP RST instead of an orderly FIN."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())

    def log_message(self, format, *args):
        if self.server.replay.verbose:
            super().log_message(format, *args)
