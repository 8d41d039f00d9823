// Owner of the precompiled GoogleTest header the test programs share; it runs no test.
