#pragma once

// The measurement kinds; the value crosses signals as a plain int.
enum Measurement : int {
    NONE = 0,
    LIN = 1,    // linearization to entrance dose
    MTF_H = 2,  // edge MTF, horizontal
    MTF_V = 3,  // edge MTF, vertical
    NPS = 4,    // noise power spectrum
    SNR = 5,    // signal difference to noise ratio
    REP = 6,    // reproducibility
    LDA = 7,    // local dense area
    MXY_H = 8,  // in-plane MTF, horizontal
    MXY_V = 9,  // in-plane MTF, vertical
    ZRE = 10    // Z-resolution
};
constexpr int kMeasurementCount = ZRE + 1;  // kinds 0..ZRE: ZRE stays the last
