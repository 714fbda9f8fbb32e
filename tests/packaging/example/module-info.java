module example {
    requires zelk.bpnet;
}
