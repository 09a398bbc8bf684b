/* A program built against the installed library: it makes and ends a talk
 * handle and checks one argument rule. */
#include <kvx_client_lib.h>
#include <stdio.h>

int main(void) {
    if (KVXCLN_InitLib() != 0) return 1;
    void *talk = KVXCLN_CreateTalk();
    if (talk == NULL) return 2;
    if (KVXCLN_InputAudioData(talk, "x", 0) != -1) return 3;
    if (KVXCLN_DestroyTalk(talk) != 0) return 4;
    KVXCLN_FiniLib();
    puts("consumer ok");
    return 0;
}
