// Writes the fuzzer's seed corpus into the directory given as argument.

#include <QDir>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdio>

#include "DicomFixture.h"

// Builds a list of named recipes from one 6-by-8 ramp image with 0.1 mm pixel spacing, varied by
// transfer syntax, frame count, samples, bit depth, sign, attributes and empty pixel data, then
// writes each one through the fixture writer. The exit status is 2 on wrong usage and 1 when the
// directory cannot be made or a seed fails to write, which stops at that seed; it is 0 otherwise.
int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(dir.path())) return 1;

    // Each pixel gets a value that depends on frame, row and column; for example, frame 1, row 2,
    // column 3 gives 100 + 50 + 14 + 9 = 173.
    const auto ramp = [](int frame, int row, int column) {
        return quint16(100 + 50 * frame + 7 * row + 3 * column);
    };
    fixture::DicomRecipe base;
    base.rows = 6;
    base.columns = 8;
    base.pixel = ramp;
    base.spacing(0.1);

    struct Seed {
        const char* name;
        fixture::DicomRecipe recipe;
    };
    QList<Seed> seeds;
    const fixture::Syntax syntaxes[] = {fixture::Syntax::ExplicitLittle,
                                        fixture::Syntax::ImplicitLittle,
                                        fixture::Syntax::Rle,
                                        fixture::Syntax::JpegLsLossless,
                                        fixture::Syntax::JpegLossless,
                                        fixture::Syntax::Jpeg2000Fake};
    const char* syntaxNames[] = {"explicit", "implicit", "rle", "jpegls", "jpeg", "j2k"};
    // Each of the six syntaxes yields a one-frame seed and a three-frame seed. All the three-frame
    // seeds share the name "multiframe", so only the running index in the file name tells them
    // apart.
    for (int s = 0; s < 6; ++s) {
        fixture::DicomRecipe one = base;
        one.syntax = syntaxes[s];
        seeds.append({syntaxNames[s], one});
        fixture::DicomRecipe three = one;
        three.frames = 3;
        seeds.append({"multiframe", three});
    }
    fixture::DicomRecipe rgb = base;
    rgb.photometric = "RGB";
    rgb.samplesPerPixel = 3;
    rgb.bitsAllocated = 8;
    rgb.bitsStored = 8;
    seeds.append({"rgb", rgb});
    fixture::DicomRecipe eightBit = base;
    eightBit.bitsAllocated = 8;
    eightBit.bitsStored = 8;
    seeds.append({"8bit", eightBit});
    fixture::DicomRecipe twelveBitSigned = base;
    twelveBitSigned.bitsStored = 12;
    twelveBitSigned.pixelRepresentation = 1;
    twelveBitSigned.photometric = "MONOCHROME1";
    twelveBitSigned.set(DCM_RescaleSlope, "2").set(DCM_RescaleIntercept, "-10");
    seeds.append({"signed12", twelveBitSigned});
    fixture::DicomRecipe imager = base;
    // Clearing the attributes drops the PixelSpacing that base set, so this seed carries
    // ImagerPixelSpacing instead, together with an instance number and two referenced-image
    // sequence items.
    imager.attributes.clear();
    imager.set(DCM_ImagerPixelSpacing, "0.085\\0.085").set(DCM_InstanceNumber, "7");
    imager.setInSequence(DCM_ReferencedImageSequence, 0, DCM_ReferencedSOPInstanceUID, "1.2.3")
        .setInSequence(DCM_ReferencedImageSequence, 1, DCM_ReferencedSOPInstanceUID, "1.2.4");
    seeds.append({"imagerspacing", imager});
    fixture::DicomRecipe empty = base;
    empty.emptyPixelData = true;
    seeds.append({"emptypixels", empty});

    int k = 0;
    for (const Seed& seed : seeds) {
        // The running index keeps the names unique, giving for example "seed-0-explicit.dcm" and
        // then "seed-1-multiframe.dcm".
        const QString path = dir.filePath(QString("seed-%1-%2.dcm").arg(k++).arg(seed.name));
        QString error;
        if (!fixture::write(seed.recipe, path, &error)) {
            std::fprintf(stderr, "%s: %s\n", seed.name, qPrintable(error));
            return 1;
        }
    }
    return 0;
}
