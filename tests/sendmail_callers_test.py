"""End to end: the machine's own mail senders (Debian's cron, `mail` from
bsd-mailx, PHP's mail(), git send-email) handing their mail to pelrin-sendmail as
/usr/sbin/sendmail, delivered through a private Postfix with Dovecot SASL.

The file runs in private network, mount and PID namespaces. There, and only
there: /usr/sbin shows the built pelrin-sendmail as `sendmail` and a
pelrin.ini beside it (a read-only overlay over the real folder), OpenSSL's
default trust store holds the test CA, /root and /run are folders of the
test's own, and cron reads a crontab from a private spool with the
machine's own crontabs hidden. Every process the file starts ends with it.
"""

import contextlib
import email
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
import postfix_instance  # noqa: E402
from postfix_instance import DOMAIN  # noqa: E402

ACCOUNT = ("sender@" + DOMAIN, "Dove#cot;pass word")
ALICE, BOB = (f"{u}@{DOMAIN}" for u in ("alice", "bob"))


def run(*args, timeout=30):
    subprocess.run(list(args), check=True, timeout=timeout, capture_output=True)


class Callers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with contextlib.ExitStack() as stack:
            cls.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="pelrin-callers-"))
            os.chmod(cls.tmp, 0o755)  # Postfix's and Dovecot's users reach their files below
            pki_dir = os.path.join(cls.tmp, "pki")
            os.mkdir(pki_dir)
            pki = mailserver.Pki(pki_dir)
            tls = pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
            other_tls = pki.server_cert("other", "DNS:mail.other.test")
            postfix_instance.protect_system_folders()

            def mount(*args, target):
                run("mount", *args, target)
                stack.callback(run, "umount", target)

            def private_folder(name, mode=0o700):
                path = os.path.join(cls.tmp, name)
                os.mkdir(path)
                os.chmod(path, mode)
                return path

            # cron keeps its pid file and its reboot mark in /run.
            mount("-t", "tmpfs", "tmpfs", target="/run")
            folder = private_folder("instance", 0o755)
            cls.mta = stack.enter_context(postfix_instance.PostfixInstance(
                folder, tls, other_tls, ["alice", "bob", "sender"], 10 * 1024 * 1024,
                dovecots={"main": ("plain", [ACCOUNT])}))
            stack.enter_context(mailserver.SystemStore(private_folder("store"), pki.ca,
                                                       in_file=True, in_dir=True))
            # /usr/sbin/sendmail is pelrin-sendmail, and pelrin.ini sits
            # beside it, where pelrin-sendmail looks first.
            top = private_folder("sbin", 0o755)
            shutil.copy2(os.environ["PELRIN_SENDMAIL_BIN"], os.path.join(top, "sendmail"))
            with open(os.path.join(top, "pelrin.ini"), "w") as f:
                f.write(mailserver.ini(*ACCOUNT, "localhost:465")
                        + f"LOCAL_MAIL_TO = {ALICE}\n")
            os.chmod(os.path.join(top, "pelrin.ini"), 0o600)
            mount("-t", "overlay", "overlay", "-o", f"lowerdir={top}:/usr/sbin",
                  target="/usr/sbin")
            # A HOME of the test's own: a dead.letter would land there.
            mount("--bind", private_folder("root"), target="/root")
            # cron: no crontab of the machine's, one of the test's.
            mount("--bind", private_folder("cron.d", 0o755), target="/etc/cron.d")
            empty = os.path.join(cls.tmp, "crontab")
            open(empty, "w").close()
            mount("--bind", empty, target="/etc/crontab")
            cls.spool = private_folder("crontabs", 0o730)
            mount("--bind", cls.spool, target="/var/spool/cron/crontabs")
            cls.teardown = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls.teardown.close()
        postfix_instance.assert_every_process_ended()

    def tearDown(self):
        # A caller keeps what it couldn't send in $HOME/dead.letter too; the
        # case that left one has failed already.
        with contextlib.suppress(FileNotFoundError):
            os.unlink("/root/dead.letter")

    def arrived(self, user, before, timeout=30):
        """The one message that reached user's Maildir since before."""
        def new():
            now = self.mta.maildir(user)
            return [now[name] for name in sorted(set(now) - set(before))]
        try:
            [message] = postfix_instance.wait_until(f"mail for {user}", new, timeout)
        except TimeoutError as e:
            self.fail(f"{e}\n{self.mta.log()}")
        return email.message_from_bytes(message, policy=email.policy.default)

    def assertFromTheAccount(self, msg):
        """Sent over the account's login, with SEND_MAIL as the envelope
        sender, and no dead.letter left."""
        self.assertEqual(msg["Return-Path"], f"<{ACCOUNT[0]}>")
        self.assertIn(f"(Authenticated sender: {ACCOUNT[0]})", " ".join(msg["Received"].split()))
        self.assertIsNotNone(msg["Date"])
        self.assertRegex(msg["Message-Id"], r"^<.+@.+>$")
        self.assertFalse(os.path.exists("/root/dead.letter"))

    def test_cron_mails_a_jobs_output_to_local_mail_to(self):
        with open(os.path.join(self.spool, "root"), "w") as f:
            f.write("SHELL=/bin/sh\n* * * * * echo 'a line from the job'\n")
        os.chmod(os.path.join(self.spool, "root"), 0o600)
        before = self.mta.maildir("alice")
        cron = subprocess.Popen(["/usr/sbin/cron", "-f"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            # The job runs at the start of the next minute.
            msg = self.arrived("alice", before, timeout=100)
        finally:
            cron.terminate()
            output = cron.communicate(timeout=30)[0]
        self.assertFromTheAccount(msg)
        # cron wrote "From: root (Cron Daemon)": no domain, so the account's
        # address with the comment as its name.
        self.assertEqual(msg["From"].addresses[0].addr_spec, ACCOUNT[0], output)
        self.assertEqual(msg["From"].addresses[0].display_name, "Cron Daemon")
        # Postfix completes the bare name of an authenticated client.
        self.assertEqual(msg["To"].split("@")[0], "root")
        self.assertTrue(msg["Subject"].startswith("Cron <root@"), msg["Subject"])
        self.assertEqual(msg.get_content(), "a line from the job\n")

    def test_mailx(self):
        before = self.mta.maildir("bob")
        result = subprocess.run(["mail", "-s", "From mailx", BOB], input=b"a line from mailx\n",
                                env=dict(os.environ, HOME="/root"), capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        msg = self.arrived("bob", before)
        self.assertFromTheAccount(msg)
        self.assertEqual(msg["From"].addresses[0].addr_spec, ACCOUNT[0])
        self.assertEqual(msg["To"], BOB)
        self.assertEqual(msg["Subject"], "From mailx")
        self.assertEqual(msg.get_content(), "a line from mailx\n")

    def test_php_mail(self):
        script = ('var_dump(mail("alice@%s", "From PHP", "Line one\\n.\\nLine three",'
                  ' "From: Web Site <www@%s>\\r\\nBcc: bob@%s"));' % (DOMAIN, DOMAIN, DOMAIN))

        def php(sendmail_path):
            return subprocess.run(["php", "-n", "-d", "sendmail_path=" + sendmail_path,
                                   "-r", script], env=dict(os.environ, HOME="/root"),
                                  capture_output=True, timeout=60)
        # What PHP hands its sendmail, kept by a stand-in first.
        handed = os.path.join(self.tmp, "php-handed")
        result = php(f"cat > {handed}")
        self.assertEqual(result.stdout, b"bool(true)\n", result.stderr)
        with open(handed, "rb") as f:
            caller = f.read().replace(b"\r\n", b"\n")

        before, bob_before = self.mta.maildir("alice"), self.mta.maildir("bob")
        result = php("/usr/sbin/sendmail -t -i")
        self.assertEqual(result.stdout, b"bool(true)\n", result.stderr)
        msg = self.arrived("alice", before)
        self.assertFromTheAccount(msg)
        # The message arrives as PHP wrote it (its From has a domain), but
        # for the Bcc, and with a Date and a Message-Id after its fields;
        # above them only what Postfix adds on delivery.
        raw = msg.as_bytes().replace(b"\r\n", b"\n")
        head, body = raw.split(b"\n\n", 1)
        caller_head, caller_body = caller.split(b"\n\n", 1)
        self.assertEqual(body, caller_body)
        lines = re.split(rb"\n(?![ \t])", head)
        added_by_postfix = [line for line in lines
                            if re.match(rb"(Return-Path|X-Original-To|Delivered-To|Received):", line)]
        rest = [line for line in lines if line not in added_by_postfix]
        expected = [line for line in re.split(rb"\n(?![ \t])", caller_head)
                    if not line.startswith(b"Bcc:")]
        self.assertEqual(rest[:len(expected)], expected)
        self.assertEqual([line.split(b":")[0] for line in rest[len(expected):]],
                         [b"Date", b"Message-Id"])
        self.assertEqual(msg["From"], f"Web Site <www@{DOMAIN}>")
        # The Bcc reached bob and shows in neither copy.
        blind = self.arrived("bob", bob_before)
        self.assertIsNone(blind["Bcc"])
        self.assertEqual(blind["Subject"], "From PHP")

    def test_git_send_email(self):
        # git send-email hands each patch to its --sendmail-cmd as
        # "CMD -i RECIPIENT..." with the whole message on standard input.
        repo = os.path.join(self.tmp, "repo")
        os.mkdir(repo)
        env = dict(os.environ, HOME="/root", GIT_CONFIG_NOSYSTEM="1",
                   GIT_AUTHOR_NAME="Dev Eloper", GIT_AUTHOR_EMAIL=f"dev@{DOMAIN}",
                   GIT_COMMITTER_NAME="Dev Eloper", GIT_COMMITTER_EMAIL=f"dev@{DOMAIN}")

        def git(*args):
            result = subprocess.run(["git", "-C", repo, *args], env=env, capture_output=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, (args[0], result.stderr))
            return result
        git("init", "-q")
        with open(os.path.join(repo, "notes.txt"), "w") as f:
            f.write("first line\n.\nafter a dot line\n")
        git("add", "notes.txt")
        git("commit", "-q", "-m", "Add the notes")
        git("format-patch", "-q", "-1", "-o", os.path.join(self.tmp, "patches"))
        [patch] = os.listdir(os.path.join(self.tmp, "patches"))
        before = self.mta.maildir("bob")
        git("send-email", "--sendmail-cmd=/usr/sbin/sendmail", f"--to={BOB}",
            "--confirm=never", "--quiet", "--suppress-cc=all",
            os.path.join(self.tmp, "patches", patch))
        msg = self.arrived("bob", before)
        self.assertFromTheAccount(msg)
        self.assertEqual(msg["From"], f"Dev Eloper <dev@{DOMAIN}>")
        self.assertEqual(msg["Subject"], "[PATCH] Add the notes")
        self.assertIn("+first line\n+.\n+after a dot line\n", msg.get_content())

if __name__ == "__main__":
    mailserver.enter_private_network(mounts_and_processes=True)
    for tool in (postfix_instance.POSTFIX, postfix_instance.DOVECOT, "/usr/sbin/cron",
                 "/usr/bin/mail", "/usr/bin/php", "/usr/lib/git-core/git-send-email"):
        if not os.path.exists(tool):
            sys.exit(f"sendmail_callers_test: {tool} missing; run scripts/setup --test")
    unittest.main(verbosity=2)
