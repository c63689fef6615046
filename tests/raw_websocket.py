"""A websocket client on a plain socket, for tests that must send what a
browser never would (bad frames, huge messages) or stop reading on purpose."""

import socket
import threading
import time

from wsproto import ConnectionType, WSConnection
from wsproto.events import AcceptConnection, BytesMessage, CloseConnection, Ping, RejectConnection, Request, TextMessage

STREAM = "/_reactpy/stream"


class RawStream:
    """One stream of the page at `host`, `port`: the handshake is done on
    construction; `messages()` reads what the server sent so far."""

    def __init__(self, host, port, receive_buffer=None, timeout=30):
        self.sock = socket.socket()
        if receive_buffer:  # set before connecting, so that the window stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.texts, self.close_code, self.close_reason, self.parts = [], None, None, []
        # Set once a message may have gone out in part: whatever followed it
        # (a pong) would land inside that message's frame.
        self.cut, self.sender = False, None
        self.sock.sendall(self.ws.send(Request(host=f"{host}:{port}", target=STREAM)))
        accepted = False
        while not accepted:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed during the handshake")
            self.ws.receive_data(data)
            for event in self._events():
                if isinstance(event, AcceptConnection):
                    accepted = True
                elif isinstance(event, RejectConnection):
                    raise ConnectionError(f"handshake refused: {event.status_code}")

    def _events(self):
        for event in self.ws.events():
            if isinstance(event, TextMessage):
                self.parts.append(event.data)
                if event.message_finished:
                    self.texts.append("".join(self.parts))
                    self.parts = []
            elif isinstance(event, Ping) and not self.cut:
                self.sock.sendall(self.ws.send(event.response()))
            elif isinstance(event, CloseConnection):
                self.close_code, self.close_reason = event.code, event.reason
            yield event

    def read_until(self, condition, timeout=60):
        """Reads until `condition(self)` holds or the server closes; True when it held."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            if self.close_code is not None or time.monotonic() > deadline:
                return condition(self)
            try:
                data = self.sock.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                return condition(self)
            if not data:
                return condition(self)
            self.ws.receive_data(data)
            for _ in self._events():
                pass
        return True

    def first_render(self, timeout=60):
        return self.read_until(lambda s: s.texts, timeout) and self.texts[0]

    def closed(self, timeout=60):
        """The close code the server sent (None when it only dropped the connection)."""
        self.read_until(lambda s: s.close_code is not None, timeout)
        return self.close_code

    def _send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.cut = True
            raise

    def send_text(self, text):
        self._send(self.ws.send(TextMessage(data=text)))

    def send_bytes(self, data):
        self._send(self.ws.send(BytesMessage(data=data)))

    def send_text_unread(self, text):
        """Sends a message that the server stops reading part way, from a
        thread of its own, so that what the server answers can be read
        meanwhile: nothing more is sent on this stream."""
        data = self.ws.send(TextMessage(data=text))
        self.cut = True

        def send():
            try:
                self.sock.sendall(data)
            except OSError:
                pass

        self.sender = threading.Thread(target=send, daemon=True)
        self.sender.start()

    def close(self):
        if self.sender:  # wakes its send, blocked on a server that reads no more
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sender.join(30)
        self.sock.close()
