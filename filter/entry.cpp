// The module's exported entry points. Everything else in the module is hidden.

#include "gemimg/gemimg.h"
#include "img/reader/load.h"
#include "img/reader/probe.h"
#include "img/writer/save.h"

#define FLT_EXPORT extern "C" __attribute__((visibility("default")))

FLT_EXPORT int32_t fltNotify(void *, uint32_t, void *) { return FLT_SUCCESS; }

FLT_EXPORT int32_t fltInfo(ProbeRecord *probe) { return gemimg::probeFile(probe); }

FLT_EXPORT int32_t fltLoad(LoadRecord *load) { return gemimg::loadFile(load); }

FLT_EXPORT int32_t fltSave(SaveRecord *save) { return gemimg::saveFile(save); }
