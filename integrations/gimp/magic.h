// GIMP's magic for GEM files: the headers of gem_signatures.h in the form
// gimp_register_magic_load_handler takes, "offset,type,value" triples, an
// offset with "&" joining a test to the next.
#pragma once

#include <string>

namespace gemimg_gimp {

std::string gemMagic();

} // namespace gemimg_gimp
