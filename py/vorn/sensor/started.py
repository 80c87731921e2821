"""Whether a process a test starts may run the project's Python code.

The extension's audit hook asks `may_run_python` for every process start it sees. A test
whose code started such a process runs again on every change (nothing records what the child
ran); a program that is no Python interpreter (`uname`, a pager, an editor) cannot run the
project's code and is no reason to. Any doubt answers yes: a shell command we cannot read, a
program that runs the programs named in its arguments, a script of an unknown interpreter.
"""

import os
import re
import shlex
import sys

_PYTHON_NAME = re.compile(r"^(python|pypy)[0-9.]*[a-z]?(\.exe)?$")
_SHELLS = frozenset(("sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox", "fish", "csh", "tcsh"))
# Programs that run the program their arguments name.
_LAUNCHERS = frozenset((
    "env", "exec", "command", "nice", "nohup", "timeout", "stdbuf", "setsid", "taskset", "chrt",
    "ionice", "flock", "xargs", "sudo", "su", "doas", "runuser", "time", "strace", "ltrace", "valgrind",
    "unshare", "nsenter", "chroot", "ip", "setpriv", "systemd-run", "script", "watch", "parallel",
    "gdb", "perf", "catchsegv", "faketime", "fakeroot", "firejail", "bwrap",
))
_BUILDERS = frozenset(("make", "gmake", "bmake", "ninja", "cmake", "ctest", "meson", "scons", "just"))
# Words a shell reads before the command they run.
_SHELL_PREFIXES = frozenset(("if", "while", "until", "then", "do", "else", "elif", "!", "time", "exec", "command",
                             "builtin", "coproc", "nohup"))
# Shell text that runs what we cannot follow by reading words.
_SHELL_DYNAMIC = ("`", "$(", "${", "eval", "source", ". ")
_SHELL_OPERATORS = frozenset((";", "&&", "||", "|", "&", "(", ")", "{", "}"))
_ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
_SEARCH_DEPTH = 8


def may_run_python(event, args):
    """The audit event of a process start and its arguments: False only when the started
    program is surely no Python interpreter and runs none."""
    try:
        if event in ("os.fork", "os.forkpty"):
            return True  # the child is this interpreter
        if event == "os.system":
            return _command_may_run_python(_text(args[0]), None, 0)
        if event == "subprocess.Popen":
            executable, argv, _cwd, env = args
            return _program_may_run_python(_text(executable), _argv(argv), env, 0)
        if event in ("os.posix_spawn", "os.exec"):
            path, argv, env = args[0], args[1], args[2]
            return _program_may_run_python(_text(path), _argv(argv), env, 0)
    except Exception:  # anything we cannot read counts
        return True
    return True


def _text(value):
    if isinstance(value, bytes):
        return os.fsdecode(value)
    return os.fspath(value)


def _argv(argv):
    if isinstance(argv, (str, bytes, os.PathLike)):
        return [_text(argv)]
    return [_text(a) for a in argv]


def _search_path(env):
    if env is not None:
        for key in ("PATH", b"PATH"):
            if key in env:
                return _text(env[key])
    return os.environ.get("PATH", os.defpath)


def _resolve(program, env):
    """The file a program name starts, or None when there is none."""
    if not program:
        return None
    if os.sep in program:
        return program if os.path.isfile(program) else None
    for folder in _search_path(env).split(os.pathsep):
        candidate = os.path.join(folder or ".", program)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def _is_python_binary(path):
    if _PYTHON_NAME.match(os.path.basename(path)):
        return True
    try:
        return os.path.realpath(path) == os.path.realpath(sys.executable)
    except OSError:
        return True


def _shebang(path):
    """The interpreter line of a script, split; [] for a binary or an unreadable file (None)."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    if not head.startswith(b"#!"):
        return []
    line = head[2:].split(b"\n", 1)[0].decode("utf-8", "replace").strip()
    return line.split()


def _program_may_run_python(program, argv, env, depth):
    if depth > _SEARCH_DEPTH:
        return True
    path = _resolve(program, env)
    if path is None:
        return False  # nothing starts
    if _is_python_binary(path):
        return True
    interpreter = _shebang(path)
    if interpreter is None:
        return True
    if interpreter:
        # a script: what its interpreter line runs, with the script as an argument
        return _program_may_run_python(interpreter[0], interpreter + [path] + argv[1:], env, depth + 1)
    name = os.path.basename(path)
    if name in _SHELLS:
        if "-c" in argv[1:]:
            i = argv.index("-c", 1)
            return i + 1 >= len(argv) or _command_may_run_python(argv[i + 1], env, depth + 1)
        return True  # a script file we do not read
    if name in _BUILDERS:
        return True  # runs the recipes of a file we do not read
    if name in _LAUNCHERS:
        return any(_program_may_run_python(word, argv[i:], env, depth + 1)
                   for i, word in enumerate(argv[1:], 1) if not word.startswith("-") and not _ASSIGNMENT.match(word))
    return False


def _command_may_run_python(command, env, depth):
    if any(mark in command for mark in _SHELL_DYNAMIC):
        return True
    try:
        lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        words = list(lexer)
    except ValueError:
        return True
    commands, current = [], []
    for word in words:
        if word in _SHELL_OPERATORS or (word and set(word) <= set(";&|()<>")):
            if current:
                commands.append(current)
            current = []
        else:
            current.append(word)
    if current:
        commands.append(current)
    for cmd in commands:
        while cmd and (_ASSIGNMENT.match(cmd[0]) or cmd[0] in _SHELL_PREFIXES):
            cmd = cmd[1:]
        if cmd and cmd[0] in ("for", "case", "function", "select"):
            return True
        if cmd and _program_may_run_python(cmd[0], cmd, env, depth + 1):
            return True
    return False
