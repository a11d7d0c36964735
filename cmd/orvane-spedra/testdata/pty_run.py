"""Runs a command on a pseudo-terminal and answers its password prompts.

usage: pty_run.py '<JSON list of answers>' command [args...]

Each answer is typed (with a line break) once the output holds one more
"Password: " or "Again: " prompt than answers sent so far. Everything the
terminal showed is written to standard output; the exit status is the
command's.
"""
import json
import os
import pty
import select
import sys

answers = json.loads(sys.argv[1])
cmd = sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(cmd[0], cmd)
out = b""
sent = 0
while True:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    out += data
    prompts = out.count(b"Password: ") + out.count(b"Again: ")
    while sent < len(answers) and sent < prompts:
        os.write(fd, answers[sent].encode() + b"\n")
        sent += 1
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
sys.exit(os.waitstatus_to_exitcode(status))
