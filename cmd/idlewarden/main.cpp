int main() { return 0; }  // replaced by start-up
