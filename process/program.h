#ifndef PROGRAM_H
#define PROGRAM_H

// What the programs call first: opens /dev/null on any standard descriptor
// that is closed, so that no file opened later takes its number and receives
// console text; ends the program with the memory line and status 1 where the
// stack limit is too small for its work; makes a file size limit fail the
// write instead of killing the program; and makes running out of memory end
// the program with one error line and status 1, removing the temporary files
// of the saves in progress.
void startProgram();

// What the programs return from main: status, or 1 when their console text
// could not be written, which is reported with one error line. Standard
// output is closed: nothing may be printed on it afterwards.
int finishProgram(int status);

#endif
