#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

// The registered decoder that reads a transfer syntax; None for a native
// syntax and for those without one.
enum class Codec { None, Jpeg, JpegLs, Rle };
Codec codecOf(E_TransferSyntax xfer);
