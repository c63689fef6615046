# Parts shared by the scripts in scripts/ and tools/; sourced, never run.
# Each script cds to the repository root before it sources this file.

# The path of a CPython 3.10 interpreter: PYTHON when set, else the newest
# 3.10 under pyenv, else python3.10 on PATH. Every candidate must really run
# as 3.10 (a pyenv shim of a version that is not selected does not).
find_python310() {
    local candidates=() tried=() p
    if [ -n "${PYTHON:-}" ]; then
        candidates=("$PYTHON")
    else
        if command -v pyenv >/dev/null 2>&1; then
            for p in $(ls -d "$(pyenv root)"/versions/3.10* 2>/dev/null | sort -rV); do
                candidates+=("$p/bin/python3.10")
            done
        fi
        if p=$(command -v python3.10); then candidates+=("$p"); fi
    fi
    for p in "${candidates[@]}"; do
        tried+=("$p")
        if [ -x "$p" ] && "$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    {
        echo "CPython 3.10 not found: install it (pyenv install 3.10, or Debian's python3.10) or set PYTHON=/path/to/python3.10."
        if [ ${#tried[@]} -gt 0 ]; then echo "Tried, and none ran as 3.10: ${tried[*]}"; else echo "Tried: \$PYTHON, pyenv, python3.10 on PATH: none there."; fi
    } >&2
    return 1
}

# Makes the virtual environment $1 with the interpreter $2 unless it exists.
make_venv() {
    [ -x "$1/bin/python" ] || "$2" -m venv "$1"
}

# How to run apt-get here, in the array `apt`: as root, through sudo when it
# asks no password, or not at all (empty). APT=0 is the switch that skips.
apt_command() {
    apt=()
    [ "${APT:-1}" = 1 ] || return 0
    command -v apt-get >/dev/null 2>&1 || return 0
    if [ "$(id -u)" = 0 ]; then
        apt=(apt-get)
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        apt=(sudo -n env DEBIAN_FRONTEND=noninteractive apt-get)
    fi
}

# Installs the Debian packages named, updating the package lists first when a
# first try fails. Returns 1, saying why, when this user cannot install them
# (or APT=0 says not to); the caller decides whether that is fatal.
apt_install() {
    local apt
    apt_command
    if [ ${#apt[@]} = 0 ]; then
        if [ "${APT:-1}" != 1 ]; then
            echo "APT=0: not installing the Debian packages $*" >&2
        else
            echo "cannot install the Debian packages $*: that needs root or sudo without a password (install them, or set APT=0 to skip)" >&2
        fi
        return 1
    fi
    echo "installing the Debian packages $* ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    "${apt[@]}" -o DPkg::Lock::Timeout=600 install -y -qq "$@" >/dev/null 2>&1 ||
        { "${apt[@]}" -o DPkg::Lock::Timeout=600 update -qq &&
          "${apt[@]}" -o DPkg::Lock::Timeout=600 install -y -qq "$@" >/dev/null; }
}

# pip in the virtual environment $1, quiet.
venv_pip() {
    "$1/bin/python" -W ignore -m pip --disable-pip-version-check -q "${@:2}"
}

# The tools a build without isolation needs, at the tested versions, in the
# virtual environment $1 (the package brings the two stand-ins itself).
install_build_tools() {
    venv_pip "$1" install -c requirements/constraints.txt pip
    venv_pip "$1" install -c requirements/constraints.txt scikit-build-core ninja
}

# A hash of everything an install of the package is made from: the build
# files, the sources, the stand-ins, the pins and these scripts, plus the
# arguments given (the interpreter, the kind of install).
install_inputs_hash() {
    {
        printf '%s\n' "$@"
        find pyproject.toml CMakeLists.txt README.md requirements src stand-ins scripts/setup scripts/lib.sh \
            -type f ! -path '*/__pycache__/*' ! -name '*.pyc' ! -path '*.egg-info/*' ! -path 'stand-ins/*/build/*' -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}
