/* What the chip measures. */
#ifndef TARVEL_SIM_ENVIRONMENT_H_
#define TARVEL_SIM_ENVIRONMENT_H_

struct sim_environment {
    double temperature;    /* degrees Celsius */
    double pressure;       /* Pa */
    double humidity;       /* % relative humidity */
    double gas_resistance; /* ohm */
};

#endif
