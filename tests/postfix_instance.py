"""A private Postfix with Dovecot SASL for pelrin's end-to-end tests.

Debian's postfix and dovecot-core (scripts/setup --test installs them), run from
configuration, queue, mailboxes and logs of their own under one folder. Of
the machine's own /etc/postfix Postfix reads only the package's lists of its
files (meta_directory); nothing of /etc/dovecot is read, and nothing of
either is written. The caller is expected to be in private network, mount
and PID namespaces (mailserver.enter_private_network), where
protect_system_folders makes the machine's Postfix and Dovecot folders
read-only.

Listeners of the submission instance (LISTENERS), all on loopback:
  127.0.0.1:25    STARTTLS offered, AUTH only after it (smtpd_tls_auth_only)
  127.0.0.2:25    STARTTLS offered, with a certificate for another name
  127.0.0.3:25    TLS required (smtpd_tls_security_level = encrypt)
  127.0.0.4:25    a relay for its own network: STARTTLS offered, no AUTH
  127.0.0.1:465   submissions: TLS from the first byte (wrapper mode)
  127.0.0.1:466   TLS from the first byte, a certificate for another name
  127.0.0.1:2465  TLS from the first byte, AUTH LOGIN only (Dovecot "login")
  127.0.0.1:3465  TLS from the first byte, AUTH PLAIN LOGIN XOAUTH2
                  OAUTHBEARER, the tokens checked by Dovecot's oauth2 passdb
                  against an introspection service (Dovecot "oauth")
  127.0.0.1:587   submission: STARTTLS required
  127.0.0.2:587   submission, STARTTLS required, a certificate for another name
  127.0.0.4:587   submission that offers no STARTTLS

Each listener names the Dovecot auth server (Dovecot, one process each, as
auth_mechanisms is one list per server) that answers its AUTH.

Every message for the virtual domain goes to a Maildir of its own user;
mail for a domain in transports goes on over SMTP (Postfix's smtp client) to
where the table says. Postfix logs to one file (maillog_file, through
postlogd).
"""

import grp
import os
import pwd
import re
import shutil
import subprocess
import time

POSTFIX = "/usr/sbin/postfix"
DOVECOT = "/usr/sbin/dovecot"
DOMAIN = "pelrin.test"
HOSTNAME = "mail.pelrin.test"

# Postfix's lines about a client conversation that went wrong (smtpd's own
# texts, as its binary holds them: "%s after %s from %s" with "lost
# connection", "timeout", "too many errors"; "non-SMTP command from %s";
# "improper command pipelining after %s from %s"; "bare <LF> received";
# "Illegal address syntax from %s"), a reply that says a command was
# malformed, out of order or unknown (5.5.x), a disconnect line that counts
# a command the server didn't know ("unknown=0/1"), and trouble of Postfix's
# own (which no case explains). smtp, relaying to another instance, says
# "lost connection with", "conversation with ... timed out".
PROTOCOL_WARNING = re.compile(
    r"non-SMTP command|improper command pipelining|lost connection after|"
    r"timeout after|too many errors after|bare <LF> received|Illegal address syntax|"
    r"SSL_accept error|TLS library problem|\]: > \S+: 5\d\d 5\.5\.\d|"
    r"disconnect from .* unknown=\d|lost connection with|conversation with .* timed out|"
    r"warning: .*(?:command|pipelining|protocol)|"
    r": (?:fatal|panic|error): ")

# A command as smtpd's verbose log shows it arrive.
COMMAND = re.compile(r"\]: < [^\s\[]*\[[\d.]+\]: (.*)$")
# A reply as smtpd's verbose log shows it leave.
REPLY = re.compile(r"\]: > [^\s\[]*\[[\d.]+\]: (.*)$")

# Every listener's AUTH goes to Dovecot "main" unless it names another
# (smtpd_sasl_path private/auth-NAME).
_WRAPPER = {"smtpd_tls_wrappermode": "yes"}
_OTHER_CERT = {"smtpd_tls_chain_files": "{other}"}
_ENCRYPT = {"smtpd_tls_security_level": "encrypt"}
LISTENERS = {
    # name: (address, port, smtpd options)
    "smtp": ("127.0.0.1", 25, {}),
    "smtp-other": ("127.0.0.2", 25, _OTHER_CERT),
    "smtp-required": ("127.0.0.3", 25, _ENCRYPT),
    "relay": ("127.0.0.4", 25, {"smtpd_sasl_auth_enable": "no"}),
    "submissions": ("127.0.0.1", 465, _WRAPPER),
    "submissions-other": ("127.0.0.1", 466, {**_WRAPPER, **_OTHER_CERT}),
    "submissions-login": ("127.0.0.1", 2465, {**_WRAPPER,
                                              "smtpd_sasl_path": "private/auth-login"}),
    "submissions-oauth": ("127.0.0.1", 3465, {**_WRAPPER,
                                              "smtpd_sasl_path": "private/auth-oauth"}),
    "submission": ("127.0.0.1", 587, _ENCRYPT),
    "submission-other": ("127.0.0.2", 587, {**_ENCRYPT, **_OTHER_CERT}),
    "submission-plain": ("127.0.0.4", 587, {"smtpd_tls_security_level": "none"}),
}

# Postfix's own services, none in a chroot (master(5) columns: type private
# unpriv chroot wakeup maxproc command).
_SERVICES = """\
cleanup   unix  n -  n -    0 cleanup
qmgr      unix  n -  n 300  1 qmgr
tlsmgr    unix  - -  n 1000? 1 tlsmgr
rewrite   unix  - -  n -    - trivial-rewrite
bounce    unix  - -  n -    0 bounce
defer     unix  - -  n -    0 bounce
trace     unix  - -  n -    0 bounce
flush     unix  n -  n 1000? 0 flush
proxymap  unix  - -  n -    - proxymap
error     unix  - -  n -    - error
retry     unix  - -  n -    - error
discard   unix  - -  n -    - discard
virtual   unix  - n  n -    - virtual
anvil     unix  - -  n -    1 anvil
scache    unix  - -  n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
smtp      unix  - -  n -    - smtp
"""

# Where the machine's own instances keep their files: read-only inside our
# mount namespace, so that no mistake here can change them.
_SYSTEM_FOLDERS = ["/etc/postfix", "/var/spool/postfix", "/var/lib/postfix",
                   "/etc/dovecot", "/var/lib/dovecot", "/run/dovecot"]


def protect_system_folders():
    """Binds each of the machine's Postfix and Dovecot folders read-only over
    itself. Only for a process in a mount namespace of its own."""
    for folder in _SYSTEM_FOLDERS:
        if os.path.isdir(folder):
            subprocess.run(["mount", "--bind", folder, folder], check=True, timeout=10)
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True, timeout=10)


def wait_until(what, ready, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def _process_gone(pid):
    """True when pid has ended; reaps it when it is our child (it is once
    its parent has gone and we are the namespace's first process)."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return True
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def remaining_processes():
    """The processes other than this one that are still alive (for the first
    process of a PID namespace: every one the tests started, and left)."""
    while True:  # reap what ended after its parent had gone
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
                out.append(f"{name} {command}")
            except FileNotFoundError:
                pass
    return out


def assert_every_process_ended(seconds=10):
    """Fails, naming them, when processes the tests started are still alive
    after seconds."""
    try:
        wait_until("every process to end", lambda: not remaining_processes(), seconds)
    except TimeoutError as e:
        raise AssertionError(f"{e}: {remaining_processes()}")


class Dovecot:
    """One Dovecot that answers smtpd's AUTH on the socket private/auth-NAME
    of a Postfix queue; no other service (protocols is empty).

    mechanisms: its auth_mechanisms. accounts: the (user, password) pairs
    its passwd-file passdb takes. oauth2: the introspection URL (RFC 7662)
    of its oauth2 passdb, or None for none; the passwd-file then answers
    only PLAIN and LOGIN, the oauth2 passdb XOAUTH2 and OAUTHBEARER.
    """

    def __init__(self, folder, name, queue, mail, mail_ids, mechanisms, accounts, oauth2=None):
        self.name = name
        self.folder = os.path.join(folder, "dovecot-" + name)
        os.mkdir(self.folder)
        self.socket = os.path.join(queue, "private", "auth-" + name)
        self.log_path = os.path.join(folder, "log", f"dovecot-{name}.log")
        self.process = None
        passwd = os.path.join(self.folder, "passwd")
        with open(passwd, "w") as f:
            f.writelines(f"{user}:{{PLAIN}}{password}\n" for user, password in accounts)
        os.chmod(passwd, 0o644)
        passdbs = f"""\
passdb {{
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u {passwd}
}}
"""
        if oauth2:
            # Dovecot 2.3's oauth2 passdb: each token POSTed ("token=...") to
            # the introspection URL; the JSON answer must say "active": true
            # and name the user logging in as "username".
            ext = os.path.join(self.folder, "dovecot-oauth2.conf.ext")
            with open(ext, "w") as f:
                f.write(f"""\
introspection_mode = post
introspection_url = {oauth2}
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
timeout_msecs = 10000
""")
            os.chmod(ext, 0o644)
            passdbs += f"""\
passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {ext}
}}
"""
        self.conf = os.path.join(self.folder, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""\
base_dir = {self.folder}/run
state_dir = {self.folder}/state
instance_name = pelrin-test-{name}
log_path = {self.log_path}
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
# Logins keep their case (Dovecot lowers them by default): an SES-style
# login such as AKIA... must reach the passwd-file as written.
auth_username_format = %u
auth_verbose = yes
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
{passdbs}userdb {{
  driver = static
  args = uid={mail_ids[0]} gid={mail_ids[1]} home={mail}/%n
}}
# No penalty for the failures the cases make on purpose: each would delay
# every later AUTH from 127.0.0.1 by 2 s, then 4, 8 and 15.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service auth {{
  unix_listener {self.socket} {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
""")

    def start(self):
        """Starts Dovecot; returns once its auth socket is there. Postfix
        must have made its private/ folder first."""
        with open(self.log_path + ".out", "wb") as out:
            self.process = subprocess.Popen([DOVECOT, "-c", self.conf, "-F"],
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        wait_until(f"Dovecot {self.name}'s auth socket",
                   lambda: os.path.exists(self.socket) or self.process.poll() is not None, 20)
        if self.process.poll() is not None:
            with open(self.log_path + ".out", errors="replace") as out:
                raise RuntimeError(f"dovecot {self.name}: {out.read()}{self.log()}")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
            self.process = None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class PostfixInstance:
    """Context manager: Postfix, and the Dovecots that answer its AUTH,
    running under folder.

    tls: (certificate, key) for the names the listeners are reached by;
    other_tls: (certificate, key) for a name pelrin isn't given.
    mailboxes: local parts of domain that get a Maildir; every other address
    of the domain is unknown. dovecots: {name: (mechanisms, accounts,
    introspection URL or None)} (Dovecot); a listener's AUTH goes to "main"
    unless its options name another; no dovecots: no AUTH at all.
    listeners: as LISTENERS. smtputf8: whether smtpd offers SMTPUTF8.
    transports: {domain: Postfix transport} for mail that goes on.
    """

    def __init__(self, folder, tls, other_tls, mailboxes, size_limit, dovecots=None,
                 listeners=None, domain=DOMAIN, hostname=HOSTNAME, smtputf8=True,
                 transports=None):
        self.folder = folder
        self.mailboxes = list(mailboxes)
        self.size_limit = size_limit
        self.listeners = LISTENERS if listeners is None else listeners
        self.domain = domain
        self.hostname = hostname
        self.smtputf8 = smtputf8
        self.transports = dict(transports or {})
        self.conf = os.path.join(folder, "postfix")
        self.queue = os.path.join(folder, "queue")
        self.mail = os.path.join(folder, "mail")
        logs = os.path.join(folder, "log")
        self.log_path = os.path.join(logs, "postfix.log")
        self.master_pid = None
        os.chmod(folder, 0o755)  # Postfix's and Dovecot's users find their files below
        for d in (self.conf, self.queue, logs):
            os.mkdir(d)
        os.mkdir(self.mail, 0o700)
        nobody = pwd.getpwnam("nobody")
        self.mail_ids = (nobody.pw_uid, grp.getgrnam("nogroup").gr_gid)
        os.chown(self.mail, *self.mail_ids)
        self.tls_chain = self._install_pair(tls, "localhost")
        self.other_tls_chain = self._install_pair(other_tls, "other")
        self.dovecots = [Dovecot(folder, name, self.queue, self.mail, self.mail_ids, *args)
                         for name, args in (dovecots or {}).items()]
        self._write_postfix_config()

    # Configuration.

    def _install_pair(self, pair, name):
        cert, key = pair
        key_path = os.path.join(self.conf, name + ".key")
        cert_path = os.path.join(self.conf, name + ".pem")
        shutil.copyfile(key, key_path)
        os.chmod(key_path, 0o600)
        shutil.copyfile(cert, cert_path)
        return f"{key_path},{cert_path}"

    def _write_postfix_config(self):
        with open(os.path.join(self.conf, "vmailbox"), "w") as f:
            for user in self.mailboxes:
                f.write(f"{user}@{self.domain} {user}/\n")  # the trailing slash: Maildir
        transport = os.path.join(self.conf, "transport")
        with open(transport, "w") as f:
            f.writelines(f"{domain} {to}\n" for domain, to in self.transports.items())
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": os.path.join(self.folder, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": self.hostname,
            "mydomain": self.domain,
            "myorigin": "$myhostname",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.1/32",
            "smtputf8_enable": "yes" if self.smtputf8 else "no",
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.folder,
            "alias_maps": "",
            "alias_database": "",
            "biff": "no",
            # Nothing leaves the loopback, whatever the namespace allows: what
            # goes on goes only where transports says.
            "default_transport": "error:this test instance sends no mail out",
            "relay_transport": "error:this test instance sends no mail out",
            "transport_maps": "texthash:" + transport,
            "virtual_mailbox_domains": self.domain,
            "virtual_mailbox_base": self.mail,
            "virtual_mailbox_maps": "texthash:" + os.path.join(self.conf, "vmailbox"),
            "virtual_uid_maps": f"static:{self.mail_ids[0]}",
            "virtual_gid_maps": f"static:{self.mail_ids[1]}",
            "virtual_minimum_uid": "1",
            "message_size_limit": str(self.size_limit),
            "smtpd_recipient_restrictions": "reject_unlisted_recipient",
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject_unauth_destination",
            "smtpd_banner": "$myhostname ESMTP",
            "smtpd_tls_chain_files": self.tls_chain,
            "smtpd_tls_security_level": "may",
            "smtpd_tls_auth_only": "yes",
            "smtpd_tls_loglevel": "1",
            # Verbose smtpd logs: every command as it arrives ("< client: ...").
            "debug_peer_list": "127.0.0.1",
            "smtpd_tls_received_header": "yes",
            "smtpd_sasl_auth_enable": "yes" if self.dovecots else "no",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": "private/auth-main",
            "smtpd_sasl_authenticated_header": "yes",
        }
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.writelines(f"{k} = {v}\n" for k, v in settings.items())
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            for name, (address, port, options) in self.listeners.items():
                f.write(f"{address}:{port} inet n - n - - smtpd\n"
                        f"  -o syslog_name=postfix/{name}\n")
                f.writelines(f"  -o {k}={v.format(other=self.other_tls_chain)}\n"
                            for k, v in options.items())
            f.write(_SERVICES)

    # Start and stop.

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        """Starts Postfix, then its Dovecots; on any failure stops what
        started."""
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _postfix(self, *args, timeout=60):
        return subprocess.run([POSTFIX, "-c", self.conf, *args], capture_output=True,
                              text=True, timeout=timeout)

    def _start(self):
        started = self._postfix("start")  # returns once master listens
        if started.returncode != 0:
            raise RuntimeError(f"postfix start: {started.stdout}{started.stderr}{self.log()}")
        with open(os.path.join(self.queue, "pid", "master.pid")) as f:
            self.master_pid = int(f.read().split()[0])
        # Postfix has made its private/ folder, where each Dovecot puts the
        # socket that smtpd asks for each AUTH.
        for dovecot in self.dovecots:
            dovecot.start()

    def stop(self):
        """Stops Postfix and its Dovecots, by force when they don't end
        within bounds; returns once none runs. Safe to call more than once."""
        if self.master_pid is not None:
            try:
                self._postfix("stop", timeout=30)
            except subprocess.TimeoutExpired:
                pass  # ended by force below
            try:
                wait_until("Postfix's master to end", lambda: _process_gone(self.master_pid), 10)
            except TimeoutError:
                os.killpg(self.master_pid, 9)
                wait_until("Postfix's master to end", lambda: _process_gone(self.master_pid), 10)
            self.master_pid = None
        for dovecot in self.dovecots:
            dovecot.stop()

    # What happened.

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log(self, start=0):
        """Postfix's log from byte offset start on."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(start)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def dovecot_log(self):
        return "".join(dovecot.log() for dovecot in self.dovecots)

    def queued(self):
        """Names of the messages still in Postfix's queue."""
        out = []
        for queue in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.queue, queue)):
                out += [f"{queue}/{name}" for name in files]
        return out

    def maildir(self, user):
        """The messages delivered to user so far: {file name: bytes}."""
        new = os.path.join(self.mail, user, "new")
        if not os.path.isdir(new):
            return {}
        out = {}
        for name in sorted(os.listdir(new)):
            with open(os.path.join(new, name), "rb") as f:
                out[name] = f.read()
        return out
