#ifndef TONE_H
#define TONE_H

// Writes toneSample(omega, i) (mono8.h) to out[i] for i = 0 .. count - 1,
// the same bytes, many samples at a time.
void toneSamples(float omega, int count, char* out);

#endif
