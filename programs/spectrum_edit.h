#ifndef SPECTRUM_EDIT_H
#define SPECTRUM_EDIT_H

// Rebuilds a spectrum from the real parts of its even-numbered bins: for
// every even i below count, bins i and i + 1 of Y both get (X[i].re, 0).
// The odd bins' own values are dropped; Y past count is left as it is.
inline void pairEvenBins(const double (*X)[2], double (*Y)[2], int count)
{
    for (int i = 0; i < count; i += 2) {
        Y[i][0] = X[i][0];
        Y[i][1] = 0.0;
        Y[i + 1][0] = X[i][0];
        Y[i + 1][1] = 0.0;
    }
}

#endif
