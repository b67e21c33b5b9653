// The initial Blowfish tables, filled in from the lists that blowfish_tables_gen computes.
#include "codec/blowfish_tables.h"

const std::uint32_t BlowfishInitialP[18] = {
#include "blowfish_p.inc"
};

const std::uint32_t BlowfishInitialS[4][256] = {
#include "blowfish_s.inc"
};
