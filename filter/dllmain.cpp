// The DLL entry point: the Windows loader calls it on every process and
// thread attach and detach, and it hands each notification to the load hook.
// A DLL whose entry point fails its process attach is unloaded again, so
// fltNotify's answer decides whether LoadLibrary succeeds.

#include <windows.h>

#include "gemimg/gemimg.h"

static_assert(FLT_NOTIFY_PROCESS_DETACH == DLL_PROCESS_DETACH);
static_assert(FLT_NOTIFY_PROCESS_ATTACH == DLL_PROCESS_ATTACH);
static_assert(FLT_NOTIFY_THREAD_ATTACH == DLL_THREAD_ATTACH);
static_assert(FLT_NOTIFY_THREAD_DETACH == DLL_THREAD_DETACH);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return fltNotify(module, static_cast<uint32_t>(reason), reserved) == FLT_SUCCESS ? TRUE : FALSE;
}
