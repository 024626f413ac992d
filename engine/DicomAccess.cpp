#include "DicomAccess.h"

#include <QByteArray>

#include <locale.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "Matrix.h"

namespace {

// The Qt application object sets the process locale from the environment,
// under which the C library would read "0.085" as 0 with a decimal comma.
// Attribute text is always parsed in the C locale.
class CLocale {
public:
    CLocale() : locale_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {}
    ~CLocale()
    {
        if (locale_) freelocale(locale_);
    }
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;
    locale_t get() const { return locale_; }

private:
    locale_t locale_;
};

locale_t cLocale()
{
    static const CLocale locale;
    return locale.get();
}

// As atof in the C locale: leading blanks, longest numeric prefix, 0 when none.
double parseDouble(const char* text)
{
    return strtod_l(text, nullptr, cLocale());
}

// As atoi in the C locale, held to the range of int.
int parseInt(const char* text)
{
    const long value = strtol_l(text, nullptr, 10, cLocale());
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

DcmDataset* datasetOf(DcmFileFormat* file)
{
    return file ? file->getDataset() : nullptr;
}

}  // namespace

bool isDicomFile(const QString& path)
{
    const QByteArray name = path.toLocal8Bit();
#ifdef _WIN32
    std::unique_ptr<FILE, FileCloser> f(std::fopen(name.constData(), "rb"));
    if (!f) return false;
    if (std::fseek(f.get(), 128, SEEK_SET) != 0) return false;
    char marker[4];
    if (std::fread(marker, 1, 4, f.get()) != 4) return false;
    return std::memcmp(marker, "DICM", 4) == 0;
#else
    // Regular files only. A FIFO opened for reading waits for a writer, and
    // a device or socket is no study file: open without blocking and look at
    // what was opened (no race between a check and the open).
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    char marker[4];
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, marker, 4, 128) == 4 && std::memcmp(marker, "DICM", 4) == 0;
    ::close(fd);
    return ok;
#endif
}

bool isRegularFile(const QString& path)
{
    const QByteArray name = path.toLocal8Bit();
#ifdef _WIN32
    struct _stat64 st;
    return _stat64(name.constData(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    return ::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

void loadDataDictionary()
{
    dcmDataDict.rdlock();
    dcmDataDict.rdunlock();
}

double tagDouble(DcmFileFormat* file, const DcmTagKey& tag)
{
    DcmDataset* dataset = datasetOf(file);
    if (!dataset) return NAN;
    OFString text;
    if (dataset->findAndGetOFString(tag, text, 0, OFTrue).bad()) return NAN;
    return parseDouble(text.c_str());
}

int tagInt(DcmFileFormat* file, const DcmTagKey& tag)
{
    DcmDataset* dataset = datasetOf(file);
    if (!dataset) return 0;
    OFString text;
    if (dataset->findAndGetOFString(tag, text, 0, OFFalse).bad()) return 0;
    return parseInt(text.c_str());
}

double readPixelSpacing(DcmFileFormat* file)
{
    double spacing = tagDouble(file, DCM_PixelSpacing);
    if (std::isnan(spacing)) spacing = tagDouble(file, DCM_ImagerPixelSpacing);
    if (std::isnan(spacing)) spacing = tagDouble(file, DCM_DetectorElementSpacing);
    return spacing;
}

double readExposureMas(DcmFileFormat* file)
{
    double mas = tagDouble(file, DCM_ExposureInmAs);
    if (!std::isnan(mas)) return mas;
    mas = tagDouble(file, DCM_Exposure);
    if (!std::isnan(mas)) return mas;
    // ms * mA = uAs.
    mas = tagDouble(file, DCM_ExposureTime) * tagDouble(file, DCM_XRayTubeCurrent) / 1000.0;
    if (!std::isnan(mas)) return mas;
    return tagDouble(file, DCM_ExposureInuAs) / 1000.0;
}

bool readWindow(DcmFileFormat* file, double& width, double& centre)
{
    width = tagDouble(file, DCM_WindowWidth);
    centre = tagDouble(file, DCM_WindowCenter);
    return std::isnan(centre) && std::isnan(width);
}

double** readRoi(DcmFileFormat* file, int frame, int rows, int columns, QRect roi)
{
    DcmDataset* dataset = datasetOf(file);
    if (!dataset) return nullptr;
    const int left = roi.left();
    const int top = roi.top();
    const int right = roi.right();
    const int bottom = roi.bottom();
    if (frame < 0 || rows < 1 || columns < 1) return nullptr;
    if (left < 0 || left > right || right >= columns) return nullptr;
    if (top < 0 || top > bottom || bottom >= rows) return nullptr;
    // 8-bit data would come back as byte pairs read as words.
    if (tagInt(file, DCM_BitsAllocated) != 16) return nullptr;

    DcmElement* pixelData = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, pixelData, OFFalse).bad() || !pixelData)
        return nullptr;
    Uint16* words = nullptr;
    if (pixelData->getUint16Array(words).bad() || !words) {
        // A value read lazily from a file that was cut short afterwards keeps
        // its half-read buffer; drop it so that the next read goes to the
        // file again and fails again instead of handing out that buffer.
        pixelData->compact();
        return nullptr;
    }
    const unsigned long count = pixelData->getLength() / sizeof(Uint16);
    const unsigned long long frameWords =
        static_cast<unsigned long long>(rows) * static_cast<unsigned long long>(columns);
    const unsigned long long frameStart = static_cast<unsigned long long>(frame) * frameWords;
    if (static_cast<unsigned long long>(count) < frameStart + frameWords) return nullptr;

    double slope = tagDouble(file, DCM_RescaleSlope);
    double intercept = tagDouble(file, DCM_RescaleIntercept);
    if (std::isnan(slope) || std::isnan(intercept)) {
        slope = 1.0;
        intercept = 0.0;
    }

    const int height = bottom - top + 1;
    const int width = right - left + 1;
    // A rectangle too large for the memory is a block that cannot be read.
    double** matrix = nullptr;
    try {
        matrix = allocMatrix(height, width);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (int r = 0; r < height; ++r) {
        const Uint16* line =
            words + frameStart + static_cast<unsigned long long>(top + r) * columns + left;
        for (int j = 0; j < width; ++j) matrix[r][j] = line[j] * slope + intercept;
    }
    return matrix;
}
