"""The demo: one message sent by the real pelrin to a real local server."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import mailserver  # noqa: E402

ACCOUNT = ("reports@example.test", "demo-password#1")


def main():
    with tempfile.TemporaryDirectory(prefix="pelrin-demo-") as work:
        pki_dir = os.path.join(work, "pki")
        os.mkdir(pki_dir)
        pki = mailserver.Pki(pki_dir)
        cert, key = pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
        attachment = os.path.join(work, "disk-usage.csv")
        with open(attachment, "w") as f:
            f.write("filesystem,used,free\n/,41%,59%\n/var,77%,23%\n")
        prog_dir = os.path.join(work, "bin")
        os.mkdir(prog_dir)
        with mailserver.MailServer(cert, key, mode="tls", account=ACCOUNT) as server:
            program = mailserver.Program(
                prog_dir, mailserver.ini(ACCOUNT[0], ACCOUNT[1], f"localhost:{server.port}"),
                ca_file=pki.ca)
            args = ["-s", "Nightly disk report", "-t", "All file systems checked.\nNext run at 02:00.",
                    "-a", attachment, "-r", "ops@example.test admin@example.test"]
            print("$ pelrin " + " ".join(repr(a) if " " in a or "\n" in a else a for a in args))
            result = program.run(*args)
            sys.stdout.write(result.stdout.decode(errors="replace"))
            sys.stdout.write(result.stderr.decode(errors="replace"))
            print(f"(exit status {result.returncode})")
            for m in server.messages:
                print()
                print(f"--- the server received, from {m['mail_from']} to {', '.join(m['rcpt_tos'])}"
                      f" (TLS: {m['tls']}, login: {m['login'][0] if m['login'] else None}):")
                sys.stdout.write(m["content"].decode(errors="replace").replace("\r\n", "\n"))
            if not server.messages:
                print("--- the server received nothing")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
