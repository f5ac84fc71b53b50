#!/usr/bin/env bash
# Checks the dynamic symbols of a shared library against a policy file (see
# libHorvane.symbols for its format). Lists every symbol that breaks it.
# Usage: check-symbols.sh NM LIBRARY POLICY
set -euo pipefail
nm=$1 library=$2 policy=$3

require=() allow=() deny=()
while read -r kind re; do
    case $kind in
    '' | '#'*) ;;
    require) require+=("$re") ;;
    allow) allow+=("$re") ;;
    deny) deny+=("$re") ;;
    *) echo "$policy: unknown rule '$kind'" >&2; exit 2 ;;
    esac
done <"$policy"

# Prints why the symbol breaks the policy; prints nothing when it may stay.
verdict() {
    local symbol=$1 re
    for re in "${deny[@]}"; do
        if [[ $symbol =~ $re ]]; then echo "denied ($re)"; return; fi
    done
    for re in "${allow[@]}"; do
        if [[ $symbol =~ $re ]]; then return; fi
    done
    echo "not allowed"
}

# Control: the policy must reject internals and foreign template code and
# keep the entry point, or a broken rule would make the real check vacuous.
for bad in 'Horvane::(anonymous namespace)::roundTo53Bits(unsigned long)' \
    'Horvane::HorvaneSm::scaledProduct(double, long)' \
    'std::vector<int, std::allocator<int> >::_M_default_append(unsigned long)'; do
    if [[ -z $(verdict "$bad") ]]; then
        echo "policy control failed: '$bad' would be accepted" >&2
        exit 2
    fi
done
good='Horvane::horvaneSmFactory(Kel::Ptr<Ptp::HwTime const> const&, Kel::Ptr<Ptp::Status const> const&, Kel::Ptr<Ptp::Config const> const&)'
if [[ -n $(verdict "$good") ]]; then
    echo "policy control failed: the factory would be rejected" >&2
    exit 2
fi

# "address type name"; the demangled name may hold spaces.
listing=$("$nm" -D --defined-only -C "$library")
mapfile -t symbols < <(cut -d' ' -f3- <<<"$listing" | sort -u)
if [[ ${#symbols[@]} -eq 0 || -z ${symbols[0]} ]]; then
    echo "$library: no dynamic symbols" >&2
    exit 1
fi

failed=0
for symbol in "${symbols[@]}"; do
    why=$(verdict "$symbol")
    if [[ -n $why ]]; then
        echo "unexpected export, $why: $symbol"
        failed=1
    fi
done
for re in "${require[@]}"; do
    found=0
    for symbol in "${symbols[@]}"; do
        if [[ $symbol =~ $re ]]; then found=1; break; fi
    done
    if [[ $found -eq 0 ]]; then
        echo "missing export: $re"
        failed=1
    fi
done
echo "$library: ${#symbols[@]} dynamic symbols checked"
exit $failed
