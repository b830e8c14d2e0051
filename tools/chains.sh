# Sourced by .ci/run, tools/sid.sh and tools/stress.sh: their independent
# parts ("chains") side by side where the machine has the cores for it.

# wide: whether this machine has 8 cores or more. On fewer, parts at once
# only slow each other down, and they run one after another.
wide() { (($(nproc) >= 8)); }

CHAIN_LOGS=() CHAIN_PIDS=()

# chain LOG COMMAND...: the command (a function, too) in a subshell, its
# output in LOG: in the background where wide, else now.
chain() {
    local log="$1"
    shift
    CHAIN_LOGS+=("$log")
    if wide; then
        ("$@") >"$log" 2>&1 &
        CHAIN_PIDS+=($!)
    else
        ("$@") >"$log" 2>&1
        CHAIN_PIDS+=("")
    fi
}

# chains_done [HEADER]: waits for each chain in the order they were started
# and prints its log, after the printf format HEADER given the log's name.
chains_done() {
    local index
    for index in "${!CHAIN_LOGS[@]}"; do
        [[ -z ${CHAIN_PIDS[$index]} ]] || wait "${CHAIN_PIDS[$index]}"
        # shellcheck disable=SC2059 # the header is the caller's format
        [[ -z ${1:-} ]] || printf "$1" "$(basename "${CHAIN_LOGS[$index]}")"
        cat "${CHAIN_LOGS[$index]}"
    done
    CHAIN_LOGS=() CHAIN_PIDS=()
}
