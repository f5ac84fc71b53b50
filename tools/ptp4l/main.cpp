// horvane-ptp4l: `horvane ptp4l` as a program of its own, with the state
// machine linked in rather than loaded.
#include "LinkedStateMachine.h"
#include "Ptp4lCommand.h"

#include <iostream>
#include <span>

int main(int argc, char** argv)
{
    std::span<char const* const> args(const_cast<char const* const*>(argv) + 1, argc > 0 ? argc - 1 : 0);
    return Horvane::Ptp4l::ptp4lMain(args, Horvane::Ptp4l::linkedStateMachineFactory(), std::cout, std::cerr);
}
