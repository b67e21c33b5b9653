// A small library for the platform's LoadLibrary tests: two exported functions and a load counter.
extern "C" {

int SampleAnswer() {
    return 42;
}

int SampleTwice(int value) {
    return 2 * value;
}
}
