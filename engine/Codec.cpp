#include "Codec.h"

Codec codecOf(E_TransferSyntax xfer)
{
    if (xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy) return Codec::JpegLs;
    if (xfer == EXS_RLELossless) return Codec::Rle;
    // The processes that the registered JPEG decoder reads.
    if (DcmXfer(xfer).getJPEGProcess8Bit() != 0) return Codec::Jpeg;
    return Codec::None;
}
