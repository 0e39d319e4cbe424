// The bill arithmetic lives with the data layer, which stores what it computes; the counter's
// screens import it from here as well.
export * from "../data/arithmetic";
