"""End to end: the account keys that come after SEND_MAIL, MAIL_KEY and
SMTP_SERVER: MAIL_USER (the login name), MAIL_AUTH (the bearer-token
mechanisms) and MAIL_KEY_COMMAND (the secret printed by a command).

The file runs in a private network namespace with only a loopback
interface. Runs that must fail before connecting point SMTP_SERVER at a
closed port: "SSL mode" on standard output would show that the run got as
far as choosing a mode; runs that deliver use aiosmtpd with AUTH PLAIN.
"""

import os
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402

log_messages = mailserver.log_messages
SECRET = "Tok3n-from-the-helper"
CLOSED = "127.0.0.1:1"


class Fixture(mailserver.PkiCase):
    TMP_PREFIX = "pelrin-account-"

    def program(self, lines, server=CLOSED, sender="me@example.test"):
        """pelrin in a folder of its own (mode 0700), with a pelrin.ini of
        [global] SEND_MAIL, SMTP_SERVER and these further lines."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        text = f"[global]\nSEND_MAIL = {sender}\nSMTP_SERVER = {server}\n" + "".join(
            line + "\n" for line in lines)
        prog = mailserver.Program(folder, text, ca_file=self.pki.ca)
        os.chmod(os.path.join(folder, "pelrin.ini"), 0o600)
        return prog

    def assertRefused(self, result, line):
        """Status 1 with this one log line, before any mode was chosen."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"TO = [to@example.test]\n")
        self.assertEqual(log_messages(result.stderr), [line])

    def assertNoSecret(self, result):
        self.assertNotIn(SECRET.encode(), result.stdout + result.stderr)


class Auth(Fixture):
    def test_mail_auth_names_a_bearer_mechanism_or_nothing(self):
        for value in ["XOAUTH2", "xoauth2", "OAuthBearer", ""]:
            with self.subTest(value=value):
                result = self.program(["MAIL_KEY = t", f"MAIL_AUTH = {value}"]).run(
                    "-r", "to@example.test")
                # Accepted: the run goes on to connect.
                self.assertEqual(result.stdout, b"TO = [to@example.test]\nSSL mode\n")
                self.assertEqual(log_messages(result.stderr),
                                 [f"connect {CLOSED}: connection refused"])

    def test_any_other_mechanism_is_refused_before_connecting(self):
        for value, shown in [("CRAM-MD5", '"CRAM-MD5"'), ("plain", '"plain"'),
                             ("`x\x1b]0;t\x07`", '"x\\x1b]0;t\\a"')]:
            with self.subTest(value=value):
                result = self.program(["MAIL_KEY = t", f"MAIL_AUTH = {value}"]).run(
                    "-r", "to@example.test")
                self.assertRefused(result, f"MAIL_AUTH {shown} is not supported: write XOAUTH2 "
                                           "or OAUTHBEARER, or leave it empty for PLAIN or LOGIN")


class KeyCommand(Fixture):
    def test_both_keys_set_runs_nothing(self):
        marker = os.path.join(self.tmp.name, "ran")
        result = self.program(["MAIL_KEY = pw", f"MAIL_KEY_COMMAND = touch {marker}"]).run(
            "-r", "to@example.test")
        self.assertRefused(result, "MAIL_KEY and MAIL_KEY_COMMAND are both set: give only one")
        self.assertFalse(os.path.exists(marker))

    def test_failures_end_the_run_before_connecting(self):
        cases = [
            (f"`echo {SECRET}; exit 3`", "MAIL_KEY_COMMAND: exited with status 3"),
            (f"`echo {SECRET}; kill -KILL $$`", "MAIL_KEY_COMMAND: killed by signal 9"),
            ("true", "MAIL_KEY_COMMAND: printed nothing"),
            ("head -c 71680 /dev/zero", "MAIL_KEY_COMMAND: printed more than 65536 bytes"),
        ]
        for command, line in cases:
            with self.subTest(command=command):
                result = self.program([f"MAIL_KEY_COMMAND = {command}"]).run(
                    "-r", "to@example.test")
                self.assertRefused(result, line)
                self.assertNoSecret(result)

    def test_a_command_past_30_seconds_is_killed(self):
        started = time.monotonic()
        result = self.program(["MAIL_KEY_COMMAND = sleep 120"]).run(
            "-r", "to@example.test", timeout=90)
        elapsed = time.monotonic() - started
        self.assertRefused(result, "MAIL_KEY_COMMAND: killed after 30 s")
        self.assertGreaterEqual(elapsed, 29)
        self.assertLess(elapsed, 60)

    def test_its_standard_error_is_passed_on_terminal_safe(self):
        result = self.program([f"MAIL_KEY_COMMAND = `echo 'gpg: \x1b]0;owned\x07 agent' >&2; "
                               f"echo {SECRET}; exit 1`"]).run("-r", "to@example.test")
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], b"gpg: \\x1B]0;owned\\x07 agent")
        self.assertEqual(log_messages(b"\n".join(lines[1:])),
                         ["MAIL_KEY_COMMAND: exited with status 1"])
        self.assertNoSecret(result)

    def test_a_file_others_may_change_is_not_read_and_runs_nothing(self):
        # Checked on the descriptor the file is read from, before anything of
        # it is used: nothing parsed, no recipient line, no command.
        marker = os.path.join(self.tmp.name, "ran-too")
        me = f"uid {os.geteuid()}"
        you = "root" if os.geteuid() == 0 else "you or root"
        cases = [
            ("file", 0o664, 0o700, f"{{ini}} is writable by others (owner {me}, mode 0664)"),
            ("file", 0o602, 0o700, f"{{ini}} is writable by others (owner {me}, mode 0602)"),
            ("dir", 0o600, 0o770, f"{{ini}}: the directory {{folder}} on its path is writable by "
                                  f"others (owner {me}, mode 0770)"),
        ]
        if os.geteuid() == 0:
            cases.append(("file", "nobody", 0o700,
                          f"{{ini}} is owned by uid 65534, not by {you} (mode 0600)"))
        for which, file_mode, dir_mode, what in cases:
            with self.subTest(which=which, what=what):
                prog = self.program([f"MAIL_KEY_COMMAND = touch {marker}"])
                ini = os.path.join(prog.folder, "pelrin.ini")
                if file_mode == "nobody":
                    os.chown(ini, 65534, 65534)
                else:
                    os.chmod(ini, file_mode)
                os.chmod(prog.folder, dir_mode)
                try:
                    result = prog.run("-r", "to@example.test")
                finally:
                    os.chmod(prog.folder, 0o700)
                text = what.format(ini=ini, folder=prog.folder) + ": not reading it"
                self.assertEqual(result.stdout, b"Fail to read file: " + text.encode())
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 1)
                self.assertFalse(os.path.exists(marker))

    def test_in_a_sticky_directory_the_users_own_file_is_trusted(self):
        # As /tmp: others may add entries, but the sticky bit keeps this one
        # the user's, so its command runs.
        marker = os.path.join(self.tmp.name, "ran-sticky")
        prog = self.program([f"MAIL_KEY_COMMAND = touch {marker}"])
        os.chmod(prog.folder, 0o1777)
        try:
            result = prog.run("-r", "to@example.test")
        finally:
            os.chmod(prog.folder, 0o700)
        self.assertRefused(result, "MAIL_KEY_COMMAND: printed nothing")
        self.assertTrue(os.path.exists(marker))

    def test_a_command_over_several_lines_is_no_swallowed_password(self):
        # Its lines are key lines only by their key's name: a shell variable
        # MAIL_KEY_FILE is none; and with no MAIL_KEY in the file, a line
        # setting a key that SEND_MAIL refers to holds no password either.
        cases = [
            (["MAIL_KEY_COMMAND = `MAIL_KEY_FILE=/dev/null; \\",
              "  MAIL_KEY_FILE=x; printf %s \"$MAIL_KEY_FILE\"`"], "me@example.test"),
            (["domain = example.test", "MAIL_KEY_COMMAND = `printf %s \\",
              "  domain=%(domain)s`"], "me@%(domain)s"),
        ]
        for lines, sender in cases:
            with self.subTest(lines=lines):
                result = self.program(lines, sender=sender).run("-r", "to@example.test")
                self.assertEqual(result.stdout, b"TO = [to@example.test]\nSSL mode\n",
                                 result.stderr)
                self.assertEqual(log_messages(result.stderr),
                                 [f"connect {CLOSED}: connection refused"])

    def test_its_output_is_the_password_and_is_never_shown(self):
        account = ("me@example.test", SECRET)
        with mailserver.MailServer(*self.cert, mode="tls", account=account) as srv:
            # A pass-style helper: the secret on its first line.
            result = self.program([f"MAIL_KEY_COMMAND = printf '{SECRET}\\n'"],
                                  server=f"localhost:{srv.port}").run(
                "-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
        self.assertEqual([m["login"] for m in msgs], [account])
        for form in mailserver.credential_forms(*account):
            self.assertNotIn(form, result.stdout + result.stderr)


class KeyCommandProcess(Fixture):
    """The helper as a real process among others: a parent that ignores
    SIGCHLD, a signal to pelrin while it runs, a terminal it may ask on."""

    def test_a_parent_ignoring_sigchld_loses_no_exit_status(self):
        # Some daemons and job runners ignore SIGCHLD, and pelrin inherits
        # that: the kernel would reap the helper, and its failure read as
        # success, its error text sent as the password.
        prog = self.program(["MAIL_KEY_COMMAND = `echo 'error: token expired'; exit 3`"])
        result = subprocess.run(["perl", "-e", '$SIG{CHLD}="IGNORE"; exec @ARGV', prog.path,
                                 "-r", "to@example.test"],
                                cwd=prog.folder, env=prog.env, capture_output=True, timeout=60)
        self.assertRefused(result, "MAIL_KEY_COMMAND: exited with status 3")

    def test_the_line_end_is_taken_off_and_not_counted(self):
        # A secret of 65,536 bytes and its line end (LF, or CR LF from a
        # Windows-written script) is accepted: the run goes on to connect.
        a64k = "head -c 65536 /dev/zero | tr '\\0' a"
        for command, accepted in [(f"`{a64k}; echo`", True),
                                  (f"`{a64k}; printf '\\r\\n'`", True),
                                  (f"`{a64k}; printf 'a\\n'`", False)]:
            with self.subTest(command=command):
                result = self.program([f"MAIL_KEY_COMMAND = {command}"]).run(
                    "-r", "to@example.test")
                if accepted:
                    self.assertEqual(result.stdout, b"TO = [to@example.test]\nSSL mode\n",
                                     result.stderr)
                    self.assertEqual(log_messages(result.stderr),
                                     [f"connect {CLOSED}: connection refused"])
                else:
                    self.assertRefused(result, "MAIL_KEY_COMMAND: printed more than 65536 bytes")

    def test_a_password_holding_nul_is_refused_before_connecting(self):
        # RFC 4616: NUL separates PLAIN's fields. A bearer token may not
        # hold a control character at all.
        for auth, line in [("", "smtp: the password holds a NUL byte, which PLAIN and LOGIN "
                                "cannot send"),
                           ("XOAUTH2", "smtp: XOAUTH2: the token holds a control character "
                                       "(a line break or ^A)")]:
            with self.subTest(auth=auth):
                result = self.program([f"MAIL_AUTH = {auth}",
                                       f"MAIL_KEY_COMMAND = printf '{SECRET}\\0x'"]).run(
                    "-r", "to@example.test")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(log_messages(result.stderr), [line])
                self.assertNotIn(b"mode", result.stdout)
                self.assertNoSecret(result)

    def test_a_cr_before_the_lf_is_no_part_of_the_password(self):
        account = ("me@example.test", SECRET)
        with mailserver.MailServer(*self.cert, mode="tls", account=account) as srv:
            result = self.program([f"MAIL_KEY_COMMAND = printf '{SECRET}\\r\\n'"],
                                  server=f"localhost:{srv.port}").run(
                "-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([m["login"] for m in msgs], [account])

    def test_a_signal_to_pelrin_ends_the_helper_first(self):
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(sig=sig.name):
                # A mark on the helper's command line to find it by.
                mark = f"306.{os.getpid()}{int(sig)}"
                prog = self.program([f"MAIL_KEY_COMMAND = sleep {mark} & sleep {mark}; wait"])
                proc = subprocess.Popen([prog.path, "-r", "to@example.test"], cwd=prog.folder,
                                        env=prog.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 10
                    while len(self.sleepers(mark)) < 2 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(len(self.sleepers(mark)), 2)
                    proc.send_signal(sig)
                    proc.communicate(timeout=10)
                finally:
                    proc.kill()
                    proc.wait()
                # pelrin ends as the signal would have ended it, after its
                # helper's whole group.
                self.assertEqual(proc.returncode, -int(sig))
                self.assertEqual(self.sleepers(mark), [])

    @staticmethod
    def sleepers(mark):
        """The pids of running processes "sleep MARK"."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat", "rb") as f:
                    state = f.read().rsplit(b")", 1)[1].split()[0]
            except OSError:
                continue
            if argv[:2] == [b"sleep", mark.encode()] and state != b"Z":
                found.append(int(pid))
        return found

    def test_a_helper_may_ask_on_the_terminal(self):
        # pelrin in the foreground of a terminal (script gives it one): the
        # helper's read from /dev/tty gets the typed line, where in a
        # background group it would stop until the time limit killed it.
        prog = self.program(["MAIL_KEY_COMMAND = `printf 'Passphrase: ' >/dev/tty; "
                             'read -r pw </dev/tty && printf %s "$pw"`'])
        inner = f"{prog.path} -r to@example.test; echo status=$?"
        proc = subprocess.Popen(["script", "-qec", inner, "/dev/null"], cwd=prog.folder,
                                env=prog.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        out = b""
        try:
            # Typed once the helper asks: earlier, the terminal's set-up
            # could drop it.
            deadline = time.monotonic() + 20
            while b"Passphrase: " not in out and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
            self.assertIn(b"Passphrase: ", out)
            proc.stdin.write(b"typed-Pa55\n")
            proc.stdin.flush()
            rest, _ = proc.communicate(timeout=20)
            out += rest
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stdin.close()
        self.assertIn(b"SSL mode", out)
        self.assertIn(f"connect {CLOSED}: connection refused".encode(), out)
        self.assertIn(b"status=1", out)
        self.assertNotIn(b"killed after", out)

class User(Fixture):
    def test_mail_user_is_the_login_and_send_mail_the_sender(self):
        account = ("AKIAIOSFODNN7EXAMPLE", "ses-smtp-Pa55word")
        with mailserver.MailServer(*self.cert, mode="tls", account=account) as srv:
            result = self.program([f"MAIL_USER = {account[0]}", f"MAIL_KEY = `{account[1]}`"],
                                  server=f"localhost:{srv.port}").run(
                "-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0]["login"], account)
        self.assertEqual(msgs[0]["mail_from"], "me@example.test")
        self.assertNotIn(account[1].encode(), result.stdout + result.stderr)

    def test_an_empty_mail_user_logs_in_as_send_mail(self):
        account = ("me@example.test", "Pa55word-plain")
        with mailserver.MailServer(*self.cert, mode="tls", account=account) as srv:
            result = self.program(["MAIL_USER =", f"MAIL_KEY = {account[1]}"],
                                  server=f"localhost:{srv.port}").run(
                "-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([m["login"] for m in msgs], [account])


if __name__ == "__main__":
    mailserver.enter_private_network()
    unittest.main(verbosity=2)
