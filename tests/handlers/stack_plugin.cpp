// A plugin built twice, once per name: both copies are the same size and put
// the return address out of their inner frame at the same offset, but their
// frames differ in size, so a rule kept for one copy's address walks the other
// copy's frame wrongly. Written in assembly so the compiler cannot move either.
//   plugin_run(void (*fn)()) calls PLUGIN_INNER(fn), which calls fn().

#define MERVO_STR2(x) #x
#define MERVO_STR(x) MERVO_STR2(x)

asm(".text\n"
    ".globl " MERVO_STR(PLUGIN_INNER) "\n"
    ".type " MERVO_STR(PLUGIN_INNER) ", @function\n"
    MERVO_STR(PLUGIN_INNER) ":\n"
    "  .cfi_startproc\n"
    "  sub $" MERVO_STR(PLUGIN_FRAME) ", %rsp\n"   // 8 mod 16, above 127: the same encoding in both
    "  .cfi_def_cfa_offset " MERVO_STR(PLUGIN_FRAME) " + 8\n"
    "  movq $0, " MERVO_STR(PLUGIN_ZERO_AT) "(%rsp)\n"  // where the other copy keeps its return address
    "  call *%rdi\n"
    "  add $" MERVO_STR(PLUGIN_FRAME) ", %rsp\n"
    "  .cfi_def_cfa_offset 8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size " MERVO_STR(PLUGIN_INNER) ", .-" MERVO_STR(PLUGIN_INNER) "\n"
    ".globl plugin_run\n"
    ".type plugin_run, @function\n"
    "plugin_run:\n"
    "  .cfi_startproc\n"
    "  sub $8, %rsp\n"
    "  .cfi_def_cfa_offset 16\n"
    "  call " MERVO_STR(PLUGIN_INNER) "@PLT\n"
    "  add $8, %rsp\n"
    "  .cfi_def_cfa_offset 8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size plugin_run, .-plugin_run\n");
