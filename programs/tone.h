#ifndef TONE_H
#define TONE_H

// Writes toneSample(omega, i) (mono8.h) to out[i] for i = 0 .. count - 1,
// the same bytes, many samples at a time.
void toneSamples(float omega, int count, char* out);

// Writes toneLevel(x[i]) (mono8.h) to out[i] for i = 0 .. count - 1, in the
// same way, for any arguments.
void toneLevels(const float* x, int count, char* out);

// The sine that the vectors evaluate, of arguments 0 <= x < 2^20, within
// 2^-36 of the exact sine; sinf decides the samples of any other argument.
double toneSine(float x);

// Makes the calls that follow, in every thread, take the vector path of
// that name (dsp/vector_paths.h), so that tests reach each one; false, and
// nothing changed, where the processor lacks it or no path has that name.
// By default the calls take the path of the highest priority that the
// processor has, as the transform does.
bool toneUsePath(const char* name);

#endif
