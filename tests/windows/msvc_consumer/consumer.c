/*
 * A C application built the way an MSVC project builds it: compiled for the
 * MSVC target with clang-cl, linked by lld-link with /SAFESEH against
 * kvx_client_lib.lib (the short-import library) and run against the installed
 * DLLs.
 *
 * exports.inc, made from the library's .def at test time, names every C
 * export: the program takes each one's address through the header's
 * declaration. So every export must be declared by the header with the
 * convention and argument size the .def gives it, resolve through the import
 * library, and bind to a name that the DLL exports when Windows loads the
 * program. A few calls then check that the bound functions work.
 *
 * No C runtime is linked (the build machine has none for this target): the
 * program's entry point writes through kernel32 and ends with ExitProcess.
 */
#include "kvx_client_lib.h"

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long len,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

static void say(const char *text) {
    unsigned long len = 0, written;
    while (text[len] != '\0') ++len;
    WriteFile(GetStdHandle((unsigned long)-11), text, len, &written, 0);
}

static int KVXCLN_CALL on_message(int32_t code, void *user) {
    (void)code;
    (void)user;
    return 0;
}

static int run(void) {
    /* Every export, bound at load time. */
    const void *exports[] = {
#define KVX_EXPORT(name) (const void *)&name,
#include "exports.inc"
#undef KVX_EXPORT
    };
    for (unsigned i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        if (exports[i] == 0) return 10;
    }

    if (KVXCLN_InitLib() != 0) return 1;
    void *talk = KVXCLN_CreateTalk();
    if (talk == 0) return 2;
    if (KVXCLN_SetMsgCallBack(talk, on_message, 0) != 0) return 3;
    if (KVXCLN_SetMsgCallBack(0, on_message, 0) != -1) return 4;
    if (KVXCLN_SetMsgCallBack(talk, 0, 0) != 0) return 4; /* NULL clears */
    if (KVXCLN_InputAudioData(talk, "x", 0) != -1) return 5;
    if (KVXCLN_InputAudioDataEx(talk, "x", 1, 0x4202) != -1) return 6;
    if (KVXCLN_DestroyTalk(talk) != 0) return 7;
    if (KVXCLN_DestroyTalk(0) != -1) return 8;
    SetKVXLogSwitch(0);
    if (KVXCLN_FiniLib() != 0) return 9;
    return 0;
}

void __cdecl consumer_main(void) {
    int rc = run();
    say(rc == 0 ? "msvc consumer ok\n" : "msvc consumer FAILED\n");
    ExitProcess((unsigned)rc);
}
