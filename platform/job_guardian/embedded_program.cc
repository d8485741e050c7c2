// The guardian program's bytes, built into the shell (the build passes the program's path as
// TAVORO_JOB_GUARDIAN_PROGRAM); job_linux.cc starts every job's guardian from them.
#ifndef TAVORO_JOB_GUARDIAN_PROGRAM
#error "TAVORO_JOB_GUARDIAN_PROGRAM must name the guardian program"
#endif

asm(R"(
    .pushsection .rodata
    .balign 16
    .globl tavoro_job_guardian_program
    .hidden tavoro_job_guardian_program
tavoro_job_guardian_program:
    .incbin ")" TAVORO_JOB_GUARDIAN_PROGRAM R"("
    .globl tavoro_job_guardian_program_end
    .hidden tavoro_job_guardian_program_end
tavoro_job_guardian_program_end:
    .popsection
)");
