#pragma once

#include <QtGlobal>

#include <atomic>
#include <functional>

class DcmDataset;

// Decompresses a data set's encapsulated pixel data to Explicit VR Little
// Endian, leaving the data set as DcmDataset::chooseRepresentation does
// (the same pixel bytes, the same header changes of the decoder) but with
// the compressed fragments dropped, and with the frames of a multi-frame
// file decoded side by side on every core: DCMTK's decoders take a
// volume's frames one after the other on one core (20 s for 78 JPEG-LS
// frames of 2457 x 1996).
//
// A frame is decoded side by side when each frame is one fragment of its
// own, the image has one sample per pixel and, for JPEG, every frame's
// stream has the first frame's bit depth: then DCMTK's decoder, run on a
// copy of the header with that frame alone, decodes it exactly as it does
// within the whole file. Anything else goes through chooseRepresentation.
// The frames are first checked against the header and against fileSize,
// the bytes of the file the data set was opened from
// (encapsulatedFramesFit), which reads the fragments into memory.
//
// frameDone, when given, is called (from any thread) after each frame
// decoded side by side; a set `cancel` stops the decoding, which then
// fails. False when the pixel data cannot be decompressed or its fragments
// cannot be read whole; the data set is then of no use, and *outOfMemory,
// when given, is set when the memory for it could not be had.
bool decompressPixelData(DcmDataset* dataset, qint64 fileSize,
                         const std::function<void()>& frameDone = {},
                         const std::atomic<bool>* cancel = nullptr, bool* outOfMemory = nullptr);

// Whether the header lets decompressPixelData decode the frames side by
// side (the frames' bytes, which this does not read, may still send them to
// DCMTK in one go): a codec, a frame count and fragments as above.
bool mayDecodeFramesSideBySide(DcmDataset* dataset);
