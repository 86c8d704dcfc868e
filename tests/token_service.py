"""A token-introspection service (RFC 7662) on loopback, for Dovecot's
oauth2 passdb in the end-to-end tests: a POST of "token=..." is answered
with {"active": true, "username": ...} for a token it was given and
{"active": false} for any other, as a provider answers for a token that has
expired or was never issued. It keeps the tokens it was asked about.
"""

import http.server
import json
import threading
import urllib.parse

PATH = "/introspect"


class TokenService:
    """Context manager: the service on 127.0.0.1, on a port of the
    system's choosing; url is where Dovecot posts. tokens: {token: user}."""

    def __init__(self, tokens):
        self.tokens = dict(tokens)
        self.asked = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # one connection for every request, as Dovecot expects

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                [token] = urllib.parse.parse_qs(body.decode()).get("token", [""])
                with service.lock:
                    service.asked.append(token)
                user = service.tokens.get(token) if self.path == PATH else None
                answer = {"active": True, "username": user} if user else {"active": False}
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}{PATH}"
        self.thread = None

    def __enter__(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class OAuth2Server:
    """Context manager: an OAuth 2.0 authorization server on 127.0.0.1 over
    TLS (cert, key: a pair from the test CA), whose access tokens the
    TokenService tokens accepts for user. One registered client, client_id
    with client_secret; the secret is required for client_credentials and
    checked whenever it is sent.

    POST /token      grant_type client_credentials, refresh_token (each use
                     rotates the refresh token and the old one is refused),
                     urn:ietf:params:oauth:grant-type:device_code and
                     authorization_code (PKCE S256 checked)
    POST /device     a device code (RFC 8628 3.2); its polls are answered
                     from device_script, one word a poll: "pending",
                     "slow_down", then the tokens
    GET  /authorize  the browser's visit: checks the request and redirects
                     (302) to its redirect_uri with a code and the state
    POST /status500  HTTP 500, a text page
    POST /silent     never answers (until the server stops)
    POST /big        200 with 100 KiB of JSON
    POST /elsewhere  307 to https://login.other.test/token
    POST /echo       invalid_client whose description quotes the client secret

    requests: (path, form) of every request, in order. issued: every secret
    it gave out or was given (tokens, codes), to look for in output.
    lifetime: expires_in of the access tokens it issues."""

    def __init__(self, tls, tokens, user, client_id, client_secret, lifetime=3600):
        import hashlib
        import base64
        import secrets
        import ssl
        import time
        self.tokens = tokens
        self.user = user
        self.client_id = client_id
        self.client_secret = client_secret
        self.lifetime = lifetime
        self.requests = []
        self.issued = [client_secret]
        self.refresh_tokens = set()   # the valid ones
        self.refused = []             # refresh tokens presented after their rotation
        self.device_script = ["pending", "slow_down"]
        self.device_codes = {}        # device_code -> polls so far
        self.poll_times = []          # (time, answer) of each device poll
        self.codes = {}               # code -> (challenge, redirect_uri)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        server = self

        def new_secret(kind):
            value = f"{kind}-{secrets.token_urlsafe(24)}"
            with server.lock:
                server.issued.append(value)
            return value

        def issue(refresh=False):
            access = new_secret("at")
            with tokens.lock:
                tokens.tokens[access] = user
            out = {"access_token": access, "token_type": "Bearer", "expires_in": server.lifetime}
            if refresh:
                rt = new_secret("rt")
                with server.lock:
                    server.refresh_tokens.add(rt)
                out["refresh_token"] = rt
            return out

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, data, content_type="application/json", headers=()):
                body = json.dumps(data).encode() if content_type == "application/json" else data
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def refuse(self, error, description="", status=400):
                data = {"error": error}
                if description:
                    data["error_description"] = description
                self.answer(status, data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
                with server.lock:
                    server.requests.append((url.path, q))
                if url.path != "/authorize":
                    return self.answer(404, b"no such page", "text/plain")
                ok = (q.get("response_type") == "code" and q.get("client_id") == client_id
                      and q.get("redirect_uri", "").startswith("http://127.0.0.1:")
                      and q.get("code_challenge_method") == "S256"
                      and len(q.get("code_challenge", "")) == 43 and q.get("state"))
                if not ok:
                    return self.answer(400, f"bad authorization request {q}".encode(),
                                       "text/plain")
                code = new_secret("code")
                with server.lock:
                    server.codes[code] = (q["code_challenge"], q["redirect_uri"])
                location = q["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"code": code, "state": q["state"]})
                self.answer(302, b"", "text/plain", [("Location", location)])

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode()).items()}
                with server.lock:
                    server.requests.append((self.path, form))
                if self.path == "/status500":
                    return self.answer(500, b"<html>Internal error</html>", "text/html")
                if self.path == "/silent":
                    server.stopping.wait(120)
                    return
                if self.path == "/big":
                    filler = "x" * (100 * 1024)
                    return self.answer(200, {"access_token": "at-big", "padding": filler})
                if self.path == "/elsewhere":
                    return self.answer(307, b"", "text/plain",
                                       [("Location", "https://login.other.test/token")])
                if self.path == "/echo":
                    return self.refuse("invalid_client",
                                       f"client_secret {form.get('client_secret')} is not ours",
                                       401)
                if form.get("client_id") != client_id:
                    return self.refuse("invalid_client", "Unknown client", 401)
                if "client_secret" in form and form["client_secret"] != client_secret:
                    return self.refuse("invalid_client", "Client authentication failed", 401)
                if self.path == "/device":
                    code = new_secret("dc")
                    with server.lock:
                        server.device_codes[code] = 0
                    return self.answer(200, {
                        "device_code": code, "user_code": "WDJB-MJHT",
                        "verification_uri": "https://login.pelrin.test/device",
                        "expires_in": 60, "interval": 1})
                if self.path != "/token":
                    return self.answer(404, b"no such endpoint", "text/plain")
                grant = form.get("grant_type")
                if grant == "client_credentials":
                    if form.get("client_secret") != client_secret:
                        return self.refuse("invalid_client", "Client authentication failed", 401)
                    return self.answer(200, issue())
                if grant == "refresh_token":
                    rt = form.get("refresh_token", "")
                    with server.lock:
                        known = rt in server.refresh_tokens
                        server.refresh_tokens.discard(rt)
                        if not known:
                            server.refused.append(rt)
                    if not known:
                        return self.refuse("invalid_grant",
                                           "AADSTS70000: The provided grant has expired")
                    return self.answer(200, issue(refresh=True))
                if grant == "urn:ietf:params:oauth:grant-type:device_code":
                    code = form.get("device_code")
                    with server.lock:
                        if code not in server.device_codes:
                            step = "unknown"
                        else:
                            n = server.device_codes[code]
                            server.device_codes[code] = n + 1
                            step = (server.device_script[n] if n < len(server.device_script)
                                    else "tokens")
                        server.poll_times.append((time.monotonic(), step))
                    if step == "pending":
                        return self.refuse("authorization_pending")
                    if step == "slow_down":
                        return self.refuse("slow_down")
                    if step == "unknown":
                        return self.refuse("invalid_grant", "unknown device code")
                    with server.lock:
                        del server.device_codes[code]
                    return self.answer(200, issue(refresh=True))
                if grant == "authorization_code":
                    code = form.get("code")
                    with server.lock:
                        challenge, redirect = server.codes.pop(code, (None, None))
                    verifier = form.get("code_verifier", "")
                    digest = base64.urlsafe_b64encode(
                        hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                    if challenge is None or form.get("redirect_uri") != redirect:
                        return self.refuse("invalid_grant", "unknown code or redirect_uri")
                    if digest != challenge:
                        return self.refuse("invalid_grant", "PKCE verification failed")
                    with server.lock:
                        server.issued.append(verifier)
                    return self.answer(200, issue(refresh=True))
                return self.refuse("unsupported_grant_type")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = None

    def url(self, path):
        return self.base + path

    def posts(self, path="/token"):
        """The forms POSTed to path so far."""
        with self.lock:
            return [form for p, form in self.requests if p == path]

    def __enter__(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
