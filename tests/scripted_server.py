"""A scripted SMTP server for pelrin's end-to-end tests: the replies no real
server gives (hostile texts, echoed credentials, a stall), from a table.

It listens on loopback only, serves one connection at a time, optionally
with TLS from the first byte, and every wait it makes has a deadline.
"""

import socket
import threading

# What a willing server answers, by the command's first word ("." is the end
# of the data). AUTH PLAIN is offered without STARTTLS: pelrin sends it in
# the clear only to "localhost" on a loopback connection, or over TLS.
DEFAULT_REPLIES = {
    b"EHLO": b"250-scripted.test\r\n250 AUTH PLAIN\r\n",
    b"HELO": b"250 scripted.test\r\n",
    b"AUTH": b"235 2.7.0 ok\r\n",
    b"MAIL": b"250 2.1.0 ok\r\n",
    b"RCPT": b"250 2.1.5 ok\r\n",
    b"DATA": b"354 go ahead\r\n",
    b".": b"250 2.0.0 queued\r\n",
    b"QUIT": b"221 2.0.0 bye\r\n",
    b"RSET": b"250 2.0.0 ok\r\n",
}


class ScriptedServer:
    """Context manager: a server on host:port (port 0: a free one).

    replies overrides DEFAULT_REPLIES: each value is the reply's bytes, a
    function of the command line (bytes, without CR LF) that returns them,
    or None, which leaves the command unanswered: the server then stalls
    (stalled is set) until the context ends or the deadline passes.
    commands holds every line received ("." once the end-of-data line came),
    data the content after DATA as received (leading dots still doubled) up
    to its end-of-data line, unended the content of a DATA whose end-of-data
    line never came (the client closed first). on_data, when given, is
    called with each piece of the content as it arrives, in order, and the
    content is not kept.
    """

    def __init__(self, replies=None, greeting=b"220 scripted.test ESMTP\r\n", host="127.0.0.1",
                 port=0, tls=None, deadline=60, on_data=None):
        self.replies = dict(DEFAULT_REPLIES)
        self.replies.update(replies or {})
        self.greeting = greeting
        self.tls = tls
        self.deadline = deadline
        self.commands = []
        self.data = []
        self.unended = []
        self.on_data = on_data
        self.stalled = threading.Event()
        self._stop = threading.Event()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(4)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(self.deadline)
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            try:
                conn.settimeout(self.deadline)
                if self.tls is not None:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                with conn.makefile("rb", buffering=1 << 20) as reader:
                    self._conversation(conn, reader)
            except (OSError, ValueError):
                pass  # the client went away, or the handshake failed: its test says so
            finally:
                conn.close()

    def _conversation(self, conn, reader):
        conn.sendall(self.greeting)
        while not self._stop.is_set():
            line = reader.readline(65536)
            if not line:
                return
            line = line.rstrip(b"\r\n")
            self.commands.append(line)
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper()
            reply = self.replies.get(verb, b"502 5.5.1 not scripted\r\n")
            if callable(reply):
                reply = reply(line)
            if reply is None:
                self.stalled.set()
                self._stop.wait(self.deadline)
                return
            conn.sendall(reply)
            if verb == b"QUIT":
                return
            if verb == b"DATA" and reply.startswith(b"354"):
                content = bytearray()
                ended = self._read_data(reader, self.on_data or content.extend)
                if not ended:
                    self.unended.append(bytes(content))
                    return
                self.data.append(bytes(content))
                self.commands.append(b".")
                reply = self.replies[b"."]
                conn.sendall(reply(b".") if callable(reply) else reply)

    @staticmethod
    def _read_data(reader, take):
        """The content up to the end-of-data line, in pieces to take, read
        in blocks; nothing after that line is consumed. False when the
        client closed first."""
        # held: the last bytes seen and not yet passed on, which may begin
        # the end line; at first a CR LF that isn't content (the content
        # starts on a fresh line), the first `virtual` bytes of held.
        held, virtual = b"\r\n", 2
        while True:
            chunk = reader.peek(1)
            if not chunk:
                if len(held) > virtual:
                    take(held[virtual:])
                return False
            window = held + chunk
            end = window.find(b"\r\n.\r\n")
            if end >= 0:
                reader.read(end + 5 - len(held))
                if end + 2 > virtual:
                    take(window[virtual:end + 2])
                return True
            reader.read(len(chunk))
            cut = max(len(window) - 4, 0)
            if cut > virtual:
                take(window[virtual:cut])
            held, virtual = window[cut:], max(virtual - cut, 0)
