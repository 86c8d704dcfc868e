"""End-to-end tests of pelrin's start-up: where pelrin.ini is found, what a
load failure prints, the options and their errors, the recipient line and
the log line format.

Each test copies the built program (PELRIN_BIN) into its own temporary
directory and runs it there with its own pelrin.ini. The settings used never
reach a real server: SMTP_SERVER points at a closed port on 127.0.0.1.
"""

import ctypes
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["PELRIN_BIN"]
SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent
TIMEOUT = 60

GOOD_INI = b"[global]\nSEND_MAIL = me@example.com\nMAIL_KEY = pw\nSMTP_SERVER = 127.0.0.1:1\n"

USAGE = (
    "Usage of {}:\n"
    "  -a string\n    \t添加附件\n"
    "  -r string\n    \t接收者邮箱\n"
    "  -s string\n    \t主题\n"
    "  -t string\n    \t文本\n"
)

LOG_LINE = re.compile(
    rb"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (?:([^\s/:]+\.(?:cpp|hpp)):(\d+): )?(.*)\n"
)


def run(argv, cwd, executable=None, env=None, stderr=subprocess.PIPE):
    """Runs the program with this argument vector (argv[0] included)."""
    full_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
    full_env.update(env or {})
    return subprocess.run(
        argv,
        executable=executable,
        cwd=cwd,
        env=full_env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=stderr,
        timeout=TIMEOUT,
    )


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="pelrin-startup-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def install(self, directory, ini=None):
        """Copies the program into directory (made if needed), with a
        pelrin.ini of these bytes beside it unless ini is None (mode 0600:
        one others may read gets a warning when it holds a password)."""
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copy(BIN, directory / "pelrin")
        if ini is not None:
            (directory / "pelrin.ini").write_bytes(ini)
            os.chmod(directory / "pelrin.ini", 0o600)
        return directory / "pelrin"

    def run_here(self, *args, ini=GOOD_INI, **kw):
        self.install(self.tmp, ini)
        return run(["./pelrin", *args], cwd=self.tmp, **kw)

    def assertStartedWith(self, proc, recipients):
        """The run got past start-up: the recipient line, then a log line in
        the file:line format, and status 1 (nothing can be delivered)."""
        lines = proc.stdout.split(b"\n")
        if isinstance(recipients, str):
            recipients = recipients.encode()
        self.assertEqual(lines[0], recipients)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        logs = proc.stderr.splitlines(keepends=True)
        self.assertTrue(logs, "no log line")
        m = LOG_LINE.fullmatch(logs[-1])
        self.assertIsNotNone(m, logs[-1])
        self.assertIsNotNone(m.group(7), logs[-1])

    def need_no_system_config(self):
        if os.path.lexists("/etc/pelrin.ini"):
            self.skipTest("/etc/pelrin.ini exists on this host")

    # -- options -----------------------------------------------------------

    def test_options_and_recipient_line(self):
        cases = [
            ([], "TO = []"),
            (["-r", "a@x\tb@y"], "TO = [a@x b@y]"),
            (["-r=a@x"], "TO = [a@x]"),
            (["--r", "a@x"], "TO = [a@x]"),
            (["--r=a@x", "-t", "body"], "TO = [a@x]"),
            (["-r", "a", "-r", "b"], "TO = [b]"),          # the last one counts
            (["-r=", "-s", ""], "TO = []"),                # empty values
            (["-r", "  a\u00a0b \u3000c\n "], "TO = [a b c]"),  # Unicode white space
            ([b"-r", b"a\xa0b"], b"TO = [a\\xA0b]"),  # a stray byte is no space (and shown safe)
            (["-t", "-r", "-s", "x"], "TO = []"),          # "-r" is -t's value
            (["-r", "-h"], "TO = [-h]"),
            (["x", "-r", "a"], "TO = []"),                 # parsing stops at "x" ...
            (["-", "-r", "a"], "TO = []"),                 # ... at a lone "-" ...
            (["--", "-r", "a"], "TO = []"),                # ... and after "--"
            (["-r", "a", "--", "-q"], "TO = [a]"),
            (["-t=a=b", "-r", "x"], "TO = [x]"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertStartedWith(self.run_here(*args), line)

    def log_messages(self, proc):
        """The messages of the log lines on standard error, each checked to
        carry the file:line prefix."""
        out = []
        for line in proc.stderr.splitlines(keepends=True):
            m = LOG_LINE.fullmatch(line)
            self.assertIsNotNone(m, line)
            self.assertIsNotNone(m.group(7), line)
            out.append(m.group(9))
        return out

    def test_arguments_after_the_options_are_named_and_still_ignored(self):
        cases = [
            # The body is lost to "done": the run says so first.
            (["-s", "Backup", "done", "-t", "body", "-r", "ops@x"], "TO = []",
             b'"done" "-t" "body" "-r" "ops@x"'),
            (["-r", "a", "--", "-q"], "TO = [a]", b'"-q"'),       # "--" itself is used up
            (["-", "-r", "a"], "TO = []", b'"-" "-r" "a"'),       # a lone "-" is not
            (["-r", "a", "x\x1b]0;t\x07", ""], "TO = [a]", b'"x\\x1b]0;t\\a" ""'),
        ]
        for args, recipients, named in cases:
            with self.subTest(args=args):
                proc = self.run_here(*args)
                self.assertStartedWith(proc, recipients)
                logs = self.log_messages(proc)
                self.assertEqual(len(logs), 2, logs)
                self.assertEqual(logs[0], b"ignored arguments after the options: " + named)
        for args in (["-r", "a", "--"], ["-r", "a"]):
            with self.subTest(args=args):
                proc = self.run_here(*args)
                self.assertStartedWith(proc, "TO = [a]")
                self.assertEqual(len(self.log_messages(proc)), 1, proc.stderr)

    def test_an_empty_or_missing_server_setting_is_named(self):
        for ini in [
            b"[global]\nSEND_MAIL = me@example.com\nMAIL_KEY = pw\n",
            b"[global]\nSEND_MAIL = me@example.com\nSMTP_SERVER =\n",
            b"[global]\nSMTP_SERVER = ''\n",
            b"SMTP_SERVER = 127.0.0.1:1\n",  # DEFAULT's is not looked at
        ]:
            with self.subTest(ini=ini):
                proc = self.run_here("-r", "a@x", "-t", "x", ini=ini)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, b"TO = [a@x]\n")  # no mode was chosen
                self.assertEqual(self.log_messages(proc),
                                 [b"[global] has no SMTP_SERVER: write it as host:port"])
        proc = self.run_here("-r", "a@x", ini=b"[global]\nSMTP_SERVER = mail.example.com\n")
        self.assertEqual(self.log_messages(proc),
                         [b'SMTP_SERVER "mail.example.com" names no port: write it as host:port'])

    def test_option_errors(self):
        usage = USAGE.format("./pelrin").encode()
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--tt=1"], "flag provided but not defined: -tt"),
            (["-r", "a", "-rr", "b"], "flag provided but not defined: -rr"),
            (["-t"], "flag needs an argument: -t"),
            (["-r", "a", "--s"], "flag needs an argument: -s"),
            (["---"], "bad flag syntax: ---"),
            (["---t", "x"], "bad flag syntax: ---t"),
            (["-=x"], "bad flag syntax: -=x"),
            (["--="], "bad flag syntax: --="),
            # The option error goes through the terminal-safe writer.
            (["-\x1b]0;owned\x07"], "flag provided but not defined: -\\x1B]0;owned\\x07"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_here(*args)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(proc.stderr, message.encode() + b"\n" + usage)

    def test_help(self):
        for flag in ["-h", "--h", "-help", "--help"]:
            with self.subTest(flag=flag):
                proc = self.run_here("-r", "a@x", flag, "-q")
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(proc.stderr, USAGE.format("./pelrin").encode())

    def test_usage_names_the_invocation_path(self):
        self.install(self.tmp / "bin", GOOD_INI)
        proc = run(["bin/../bin/pelrin", "-h"], cwd=self.tmp)
        self.assertEqual(proc.stderr, USAGE.format("bin/../bin/pelrin").encode())

    def test_settings_are_resolved_in_order(self):
        # MAIL_KEY is missing from global: its lookup adds an empty one,
        # which SMTP_SERVER's reference, resolved after it, then finds
        # before DEFAULT's. The server text shows in the connect error.
        ini = (b"MAIL_KEY = dk\nport = 1\n[global]\nSEND_MAIL = me@example.com\n"
               b"SMTP_SERVER = 127.0.0.1:%(MAIL_KEY)s%(port)s\n")
        proc = self.run_here("-r", "a@x", ini=ini)
        self.assertStartedWith(proc, "TO = [a@x]")
        self.assertIn(b"127.0.0.1:1", proc.stderr)
        self.assertNotIn(b"dk", proc.stderr)

    # -- configuration failures -------------------------------------------

    def test_load_failures_print_the_error_and_end_with_status_1(self):
        cases = [
            (b"[global\n", "unclosed section: [global\n"),
            # Shown terminal-safe, as the log shows text: a carriage return
            # and a zero byte as \xNN.
            (b"[global]\r\nSEND_MAIL\r\n", "key-value delimiter not found: SEND_MAIL\\x0D\n"),
            (b"\xff\xfe[\x00g\x00]\x00\n\x00", "key-value delimiter not found: \\x00"),
            (b"[global]\nSEND_MAIL \x1b]0;owned\x07\n",
             "key-value delimiter not found: SEND_MAIL \\x1B]0;owned\\x07\n"),
            (b"[]\n", "empty section name"),
            (b"k = `open\n", 'missing closing key quote from "`open\\n" to ""'),
        ]
        for ini, error in cases:
            with self.subTest(ini=ini):
                # The configuration comes first: -h doesn't help.
                proc = self.run_here("-h", ini=ini)
                self.assertEqual(proc.stdout, b"Fail to read file: " + error.encode())
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.returncode, 1)

    def test_the_password_is_never_printed(self):
        for ini in [
            b"[global]\nMAIL_KEY = `hunter2\n",
            b"[global]\nSEND_MAIL = `a@b\nMAIL_KEY = hunter2",
            b"[global]\nMAIL_KEY hunter2\n",
        ]:
            with self.subTest(ini=ini):
                proc = self.run_here(ini=ini)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stdout.startswith(b"Fail to read file: "), proc.stdout)
                self.assertNotIn(b"hunter2", proc.stdout + proc.stderr)

    def test_a_configuration_typo_never_shows_the_password(self):
        # Each file would once have shown Secr3t-Pass: in the load error, or
        # as part of the sender in the address error.
        load_errors = [
            # A value MAIL_KEY refers to, its backquote left open.
            (b"[DEFAULT]\npw = `Secr3t-Pass\n[global]\nSEND_MAIL = me@example.org\n"
             b"MAIL_KEY = %(pw)s\nSMTP_SERVER = 127.0.0.1:1\n",
             b'missing closing key quote from "(line 2 hidden: a reference may bring it into '
             b'MAIL_KEY)" to ""'),
            (b"[global]\nMAIL_KEY = %(pw)s\npw Secr3t-Pass\n",
             b"key-value delimiter not found: (line 3 hidden: a reference may bring it into "
             b"MAIL_KEY)\n"),
            # The sender's open backquote closes on the MAIL_KEY line, whose
            # own value then runs on to the next line.
            (b"[global]\nSEND_MAIL = `me@example.org\nMAIL_KEY = `Secr3t\n-Pass`\n",
             b"key-value delimiter not found: (line 4 hidden: it may be inside MAIL_KEY's value "
             b"from line 3)\n"),
        ]
        for ini, error in load_errors:
            with self.subTest(ini=ini):
                proc = self.run_here("-r", "a@x", ini=ini)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, b"Fail to read file: " + error)
                self.assertEqual(proc.stderr, b"")
        refused = [
            # The sender's value runs on over the MAIL_KEY line.
            (b"[global]\nSEND_MAIL = `me@example.org\nMAIL_KEY = Secr3t-Pass\n"
             b"SMTP_SERVER = `127.0.0.1:1`\n",
             "SEND_MAIL (line 2) runs on over line 3, which may hold the password (a quote left "
             "open, or a trailing backslash): not using it"),
            (b"[global]\nSEND_MAIL = me@example.org\\\nMAIL_KEY = Secr3t-Pass\n"
             b"SMTP_SERVER = 127.0.0.1:1\n",
             "SEND_MAIL (line 2) runs on over line 3, which may hold the password (a quote left "
             "open, or a trailing backslash): not using it"),
            # The line of a value MAIL_KEY refers to.
            (b"[global]\nSEND_MAIL = me@example.org\\\npw = Secr3t-Pass\n\n"
             b"MAIL_KEY = %(pw)s\nSMTP_SERVER = 127.0.0.1:1\n",
             "SEND_MAIL (line 2) runs on over line 3, which may hold the password (a quote left "
             "open, or a trailing backslash): not using it"),
            # ... through a reference.
            (b"from = me@example.org\\\nMAIL_KEY = Secr3t-Pass\n\n[global]\n"
             b"SEND_MAIL = %(from)s\nSMTP_SERVER = 127.0.0.1:1\n",
             "SEND_MAIL (line 5): its reference to from (line 1) runs on over line 2, which "
             "may hold the password (a quote left open, or a trailing backslash): not using it"),
            # A setting that holds MAIL_KEY's value, or a value it takes.
            (b"[global]\nSEND_MAIL = me@example.org\nMAIL_KEY = Secr3t-Pass\n"
             b"SMTP_SERVER = 127.0.0.1:1\nMAIL_USER = %(MAIL_KEY)s\n",
             "MAIL_USER (line 5) refers to MAIL_KEY: not using it"),
            (b"[DEFAULT]\npw = Secr3t-Pass\n[global]\nSEND_MAIL = %(pw)s@example.org\n"
             b"MAIL_KEY = %(pw)s\nSMTP_SERVER = 127.0.0.1:1\n",
             "SEND_MAIL (line 4) and MAIL_KEY both take the value of pw (line 2): not using it"),
        ]
        for ini, line in refused:
            with self.subTest(ini=ini):
                proc = self.run_here("-r", "a@x", "-t", "x", ini=ini)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, b"TO = [a@x]\n")  # nothing connected
                self.assertEqual(self.log_messages(proc), [line.encode()])
                self.assertNotIn(b"Secr3t", proc.stdout + proc.stderr)

    def test_text_from_outside_is_terminal_safe_on_standard_output(self):
        cases = [
            (["-r", "a@b\x1b]0;owned\x07"], b"TO = [a@b\\x1B]0;owned\\x07]"),
            (["-r", "a@b \u202etxt.exe"], b"TO = [a@b \\u202Etxt.exe]"),
            (["-r", "caf\u00e9@b"], "TO = [caf\u00e9@b]".encode()),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertStartedWith(self.run_here(*args), line)

    def test_a_directory_named_pelrin_ini_is_not_passed_over(self):
        self.install(self.tmp)
        (self.tmp / "pelrin.ini").mkdir()
        proc = run(["./pelrin", "-h"], cwd=self.tmp)
        self.assertEqual(
            proc.stdout,
            f"Fail to read file: BOM: read {self.tmp}/pelrin.ini: is a directory".encode(),
        )
        self.assertEqual(proc.returncode, 1)

    def test_a_file_larger_than_memory_through_a_link_is_a_load_error(self):
        # A sparse file on tmpfs may claim 2^63 - 1 bytes: a failed
        # allocation, not an abort.
        sparse = tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="pelrin-startup-")
        self.addCleanup(sparse.close)
        try:
            os.truncate(sparse.name, (1 << 63) - 1)
        except OSError:
            self.skipTest("/dev/shm takes no file of 2^63 - 1 bytes")
        self.install(self.tmp)
        (self.tmp / "pelrin.ini").symlink_to(sparse.name)
        proc = run(["./pelrin", "-h"], cwd=self.tmp)
        self.assertEqual(
            proc.stdout,
            f"Fail to read file: read {self.tmp}/pelrin.ini: cannot allocate memory".encode(),
        )
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 1)

    def test_an_unreadable_file_fails_with_the_open_error(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as another user")
        self.install(self.tmp, GOOD_INI)
        os.chmod(self.tmp, 0o755)
        os.chmod(self.tmp / "pelrin.ini", 0o000)
        proc = run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             str(self.tmp / "pelrin"), "-h"],
            cwd="/",
        )
        self.assertEqual(
            proc.stdout,
            f"Fail to read file: open {self.tmp}/pelrin.ini: permission denied".encode(),
        )
        self.assertEqual(proc.returncode, 1)

    def test_missing_everywhere_names_the_system_file(self):
        self.need_no_system_config()
        self.install(self.tmp)
        (self.tmp / "pelrin.ini").symlink_to(self.tmp / "nowhere")  # dangling: falls back
        proc = run(["./pelrin", "-h"], cwd=self.tmp)
        self.assertEqual(
            proc.stdout, b"Fail to read file: open /etc/pelrin.ini: no such file or directory"
        )
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 1)

    def test_an_empty_argument_vector_reads_only_the_system_file(self):
        self.need_no_system_config()
        program = self.install(self.tmp, GOOD_INI)
        out_r, out_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: execve with no arguments at all
            try:
                os.dup2(out_w, 1)
                libc = ctypes.CDLL(None, use_errno=True)
                empty = (ctypes.c_char_p * 1)(None)
                libc.execve(str(program).encode(), empty, empty)
            finally:
                os._exit(127)
        os.close(out_w)
        deadline = time.monotonic() + TIMEOUT
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                self.fail("no exit before the deadline")
            time.sleep(0.01)
        with os.fdopen(out_r, "rb") as out:
            stdout = out.read()
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertEqual(stdout, b"Fail to read file: open /etc/pelrin.ini: no such file or directory")

    # -- where the file is found ------------------------------------------

    def test_found_beside_the_program_whatever_the_working_directory(self):
        program = self.install(self.tmp / "bin", GOOD_INI)
        work = self.tmp / "work"
        work.mkdir()
        (work / "pelrin.ini").write_bytes(b"broken\n")
        # Absolute, and relative to the working directory.
        self.assertStartedWith(run([str(program), "-r", "a"], cwd=work), "TO = [a]")
        self.assertStartedWith(run(["../bin/./pelrin", "-r", "a"], cwd=work), "TO = [a]")

    def test_started_through_the_search_path_it_looks_in_the_working_directory(self):
        self.install(self.tmp / "bin", b"broken\n")
        work = self.tmp / "work"
        work.mkdir()
        (work / "pelrin.ini").write_bytes(GOOD_INI)
        proc = run(["pelrin", "-r", "a"], cwd=work, env={"PATH": str(self.tmp / "bin")})
        self.assertStartedWith(proc, "TO = [a]")

    def test_a_symbolic_link_is_not_followed_to_the_program(self):
        program = self.install(self.tmp / "real", b"broken\n")
        (self.tmp / "link").mkdir()
        (self.tmp / "link" / "pelrin").symlink_to(program)
        (self.tmp / "link" / "pelrin.ini").write_bytes(GOOD_INI)
        proc = run([str(self.tmp / "link" / "pelrin")], cwd="/")
        self.assertStartedWith(proc, "TO = []")

    def test_a_backslash_in_the_directory_becomes_a_slash(self):
        program = self.install(self.tmp / "a\\b", b"broken\n")
        (self.tmp / "a" / "b").mkdir(parents=True)
        (self.tmp / "a" / "b" / "pelrin.ini").write_bytes(GOOD_INI)
        self.assertStartedWith(run([str(program)], cwd="/"), "TO = []")

    def test_the_system_file_is_the_fall_back(self):
        # A private mount namespace with an empty /etc of its own, so the
        # host's /etc is neither read nor touched.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare")
        namespace = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c"]
        probe = subprocess.run(namespace + ["mount -t tmpfs pelrin-test /etc"],
                               capture_output=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode(errors="replace"))
        program = self.install(self.tmp)
        script = 'mount -t tmpfs pelrin-test /etc && cat > /etc/pelrin.ini && exec "$0" -r a@x'
        proc = subprocess.run(
            namespace + [script, str(program)],
            input=GOOD_INI, cwd="/", env={"PATH": "/usr/bin:/bin", "TZ": "UTC"},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
        )
        self.assertStartedWith(proc, "TO = [a@x]")

    def test_no_working_directory_logs_with_the_short_prefix(self):
        self.install(self.tmp / "bin", GOOD_INI)
        gone = self.tmp / "gone"
        gone.mkdir()
        script = 'cd "$0" && rmdir "$0" && exec pelrin -h'
        proc = run(["/bin/sh", "-c", script, str(gone)], cwd=self.tmp,
                   env={"PATH": str(self.tmp / "bin") + ":/usr/bin:/bin"})
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        m = LOG_LINE.fullmatch(proc.stderr)
        self.assertIsNotNone(m, proc.stderr)
        self.assertIsNone(m.group(7))  # date and time alone before the format is set
        self.assertEqual(m.group(9), b"getcwd: no such file or directory")

    # -- whose file it is ---------------------------------------------------

    def need_root(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as another user")

    def as_nobody(self, argv, cwd, env):
        """argv run as uid and gid 65534 (nobody), no other groups."""
        return run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv],
                   cwd=cwd, env=env)

    def test_a_file_another_user_planted_is_refused_for_root(self):
        # Root runs a bare "pelrin" (found through the search path) in a
        # folder another user could write to: the program's directory is
        # then the working directory, and the pelrin.ini there is theirs.
        self.need_root()
        os.chmod(self.tmp, 0o755)
        self.install(self.tmp / "bin")
        path = {"PATH": str(self.tmp / "bin") + ":/usr/bin:/bin"}
        planted = b"[global]\nSEND_MAIL = root@example.org\nSMTP_SERVER = 127.0.0.1:2\n"
        theirs = self.tmp / "theirs"   # a folder of their own
        sticky = self.tmp / "sticky"   # as /tmp: anyone may add an entry
        for folder, mode in [(theirs, 0o755), (sticky, 0o1777)]:
            folder.mkdir()
            os.chmod(folder, mode)
            (folder / "pelrin.ini").write_bytes(planted)
            os.chown(folder / "pelrin.ini", 65534, 65534)
        os.chown(theirs, 65534, 65534)
        cases = [
            (theirs, f"{theirs}/pelrin.ini: the directory {theirs} on its path is owned by "
                     f"uid 65534, not by root (mode 0755): not reading it"),
            (sticky, f"{sticky}/pelrin.ini is owned by uid 65534, not by root (mode 0644): "
                     f"not reading it"),
        ]
        for folder, text in cases:
            with self.subTest(folder=folder.name):
                proc = run(["pelrin", "-r", "a@x"], cwd=folder, env=path)
                self.assertEqual(proc.stdout, b"Fail to read file: " + text.encode())
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.returncode, 1)
                # Its owner may use it: the same file, their own account.
                proc = self.as_nobody(["pelrin", "-r", "a@x"], cwd=folder, env=path)
                self.assertStartedWith(proc, "TO = [a@x]")
                self.assertIn(b"connect 127.0.0.1:2: connection refused", proc.stderr)

    def test_a_user_who_is_not_root_has_a_file_of_their_own(self):
        # The installed program's folder has no pelrin.ini and the system
        # file is root's alone: the user's own comes before it.
        self.need_root()
        os.chmod(self.tmp, 0o755)
        program = self.install(self.tmp / "bin")
        home = self.tmp / "home"
        xdg = self.tmp / "xdg"
        for config, port in [(home / ".config", 2), (xdg, 3)]:
            (config / "pelrin").mkdir(parents=True)
            ini = config / "pelrin" / "pelrin.ini"
            ini.write_bytes(b"[global]\nSEND_MAIL = user@example.org\nMAIL_KEY = pw\n"
                            b"SMTP_SERVER = 127.0.0.1:%d\n" % port)
            os.chmod(ini, 0o600)
        for top in [home, xdg]:  # the user's, all the way down
            for folder, _, files in os.walk(top):
                for path in [folder, *(os.path.join(folder, f) for f in files)]:
                    os.chown(path, 65534, 65534)
        cases = [
            ({"HOME": str(home)}, 2),
            ({"HOME": str(home), "XDG_CONFIG_HOME": str(xdg)}, 3),
            ({"HOME": str(home), "XDG_CONFIG_HOME": "relative/dir"}, 2),  # not absolute: ignored
        ]
        for env, port in cases:
            with self.subTest(env=env):
                proc = self.as_nobody([str(program), "-r", "a@x"], cwd="/", env=env)
                self.assertStartedWith(proc, "TO = [a@x]")
                self.assertEqual(self.log_messages(proc),
                                 [f"connect 127.0.0.1:{port}: connection refused".encode()])

    # -- several accounts and the file's warnings ----------------------------

    def test_pelrin_account_chooses_the_section(self):
        ini = (b"port = 4\n"
               b"[global]\nSEND_MAIL = me@example.com\nSMTP_SERVER = 127.0.0.1:1\n"
               b"[work]\nSEND_MAIL = me@work.example\nSMTP_SERVER = 127.0.0.1:%(port)s\n"
               b"[home]\n")
        for account, port in [(None, 1), ("", 1), ("global", 1), ("work", 4)]:
            with self.subTest(account=account):
                env = {} if account is None else {"PELRIN_ACCOUNT": account}
                proc = self.run_here("-r", "a@x", "-t", "x", ini=ini, env=env)
                self.assertStartedWith(proc, "TO = [a@x]")
                self.assertEqual(self.log_messages(proc),
                                 [f"connect 127.0.0.1:{port}: connection refused".encode()])
        # A name with no section is never an empty account.
        for account in ["Work", "nowhere\x1b[2J"]:
            with self.subTest(account=account):
                proc = self.run_here("-r", "a@x", ini=ini, env={"PELRIN_ACCOUNT": account})
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, b"")
                m = LOG_LINE.fullmatch(proc.stderr)
                self.assertIsNotNone(m, proc.stderr)
                shown = account.replace("\x1b", "\\x1b")
                self.assertEqual(m.group(9).decode(),
                                 f'PELRIN_ACCOUNT "{shown}" names no section of '
                                 f"{self.tmp}/pelrin.ini; its sections: [global], [work], [home]")

    def test_a_password_others_may_read_is_warned_of(self):
        with_key = GOOD_INI
        without = b"[global]\nSEND_MAIL = me@example.com\nSMTP_SERVER = 127.0.0.1:1\n"
        ini = self.tmp / "pelrin.ini"
        warning = (f"{ini} holds MAIL_KEY and others may read it (mode 0644): "
                   f"chmod 600 {ini}").encode()
        for text, mode, warned in [(with_key, 0o644, True), (with_key, 0o640, False),
                                   (with_key, 0o600, False), (without, 0o644, False)]:
            with self.subTest(text=text, mode=oct(mode)):
                self.install(self.tmp, text)
                os.chmod(ini, mode)
                proc = run(["./pelrin", "-r", "a@x", "-t", "x"], cwd=self.tmp)
                self.assertStartedWith(proc, "TO = [a@x]")  # the run goes on
                self.assertEqual(self.log_messages(proc),
                                 ([warning] if warned else [])
                                 + [b"connect 127.0.0.1:1: connection refused"])
        # Others may write to it too: not read at all.
        self.install(self.tmp, with_key)
        os.chmod(ini, 0o666)
        proc = run(["./pelrin", "-r", "a@x"], cwd=self.tmp)
        self.assertEqual(proc.stdout, f"Fail to read file: {ini} is writable by others (owner "
                                      f"uid {os.geteuid()}, mode 0666): not reading it".encode())
        self.assertEqual(proc.returncode, 1)

    def test_an_unknown_key_is_named_with_the_nearest_known_one(self):
        ini = (b"helper = unused, but in DEFAULT\n"
               b"[global]\nSEND_MAIL = me@%(domain)s\ndomain = example.com\n"
               b"SMTP_SERVER = 127.0.0.1:1\nMAIL_USR = someone\nMAIL_KEY s3cr3t:x\n")
        proc = self.run_here("-r", "a@x", "-t", "x", ini=ini)
        self.assertStartedWith(proc, "TO = [a@x]")
        self.assertEqual(self.log_messages(proc), [
            b'unknown key "MAIL_USR" in [global] (line 6), ignored: did you mean MAIL_USER?',
            b"unknown key in [global] (line 7; its name, which holds MAIL_KEY, is not shown), "
            b"ignored: did you mean MAIL_KEY?",
            b"connect 127.0.0.1:1: connection refused",
        ])
        self.assertNotIn(b"s3cr3t", proc.stderr)

    def test_installed_setuid_or_setgid_it_ends_at_once(self):
        # Set-user-ID to another user (or set-group-ID to another group)
        # than the one running it, pelrin would read files as that user.
        if os.geteuid() != 0:
            self.skipTest("making a set-ID copy for another user needs root")
        secret_ini = GOOD_INI.replace(b"[global]", b"[global]\nnot a key line at all")
        for mode in (0o4755, 0o2755):
            with self.subTest(mode=oct(mode)):
                program = self.install(self.tmp / f"setid{mode:o}", secret_ini)
                os.chmod(program.parent, 0o755)
                os.chown(program, 65534, 65534)
                os.chmod(program, mode)
                proc = run([str(program), "-r", "a@x"], cwd=self.tmp)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stdout, b"")
                # LeakSanitizer can't look at a set-ID process and says so
                # (the sanitizer build's lines "==PID==..."): not pelrin's.
                lines = proc.stderr.splitlines(keepends=True)
                self.assertTrue(all(line.startswith(b"==") for line in lines[1:]), proc.stderr)
                m = LOG_LINE.fullmatch(lines[0])
                self.assertIsNotNone(m, proc.stderr)
                self.assertEqual(
                    m.group(9), b"pelrin must not be installed setuid or setgid: remove the bit "
                    b"(chmod u-s,g-s) and run it as the user whose mail it sends")

    # -- log line format ----------------------------------------------------

    def test_log_lines_carry_local_time_and_the_calls_file_and_line(self):
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        before = datetime.datetime.now(zone).replace(microsecond=0)
        proc = self.run_here("-r", "a@x", env={"TZ": "<+0530>-5:30"}, stderr=subprocess.STDOUT)
        after = datetime.datetime.now(zone)
        # Both streams on one pipe: the recipient line comes first.
        self.assertTrue(proc.stdout.startswith(b"TO = [a@x]\n"), proc.stdout)
        m = LOG_LINE.fullmatch(proc.stdout.splitlines(keepends=True)[-1])
        self.assertIsNotNone(m, proc.stdout)
        stamp = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=zone)
        self.assertTrue(before <= stamp <= after, (before, stamp, after))
        # The named line of the named file is a log call.
        name, line = m.group(7).decode(), int(m.group(8))
        sources = list(SOURCE_DIR.glob(f"*/**/{name}"))
        self.assertTrue(sources, name)
        self.assertTrue(
            any("PELRIN_LOG" in (s.read_text().splitlines() + [""])[line - 1] for s in sources),
            (name, line),
        )


if __name__ == "__main__":
    unittest.main()
