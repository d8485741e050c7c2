// The helper program's bytes, built into the shell (the build passes the program's path as
// TAVORO_HELPER_PROGRAM); helper_program_linux.cc makes the in-memory program from them.
#ifndef TAVORO_HELPER_PROGRAM
#error "TAVORO_HELPER_PROGRAM must name the helper program"
#endif

asm(R"(
    .pushsection .rodata
    .balign 16
    .globl tavoro_helper_program
    .hidden tavoro_helper_program
tavoro_helper_program:
    .incbin ")" TAVORO_HELPER_PROGRAM R"("
    .globl tavoro_helper_program_end
    .hidden tavoro_helper_program_end
tavoro_helper_program_end:
    .popsection
)");
